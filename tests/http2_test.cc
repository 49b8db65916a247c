// The HTTP client over TLS and HTTP/2: against the HTTP/2 test server
// (stream limits, GOAWAY, refused and reset streams, flow control, resumed
// sessions, hostile peers) and through proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "http_fetch.h"
#include "base/files.h"
#include "connect_proxy.h"
#include "http/http_client.h"
#include "loop_util.h"
#include "sim/h2_server.h"
#include "sim/nghttpx_front.h"
#include "sim/http_server.h"
#include "sim/tls_front.h"
#include "http_env.h"
#include "test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using http::Client;
using http::Request;
using sim::H2Reply;
using sim::H2Request;
using sim::H2Server;
using testing::bg;
using testing::EnvVar;
using testing::runTask;

// What one exchange gave: the status and body, or the error's text.
struct Outcome {
  int status = 0;
  std::string body;
  std::string error;
};

Task<Outcome> get(const Client& c, std::string url, std::optional<std::string> body = std::nullopt) {
  Request req{body ? "POST" : "GET", std::move(url), {}, std::move(body)};
  auto r = co_await testing::fetch(c, bg(), req);
  if (!r) co_return Outcome{0, "", r.error().text()};
  co_return Outcome{r->first.status, std::move(r->second), ""};
}

// Runs the exchanges at once on one loop; their outcomes in order.
std::vector<Outcome> runAll(asio::io_context& loop, std::vector<std::function<Task<Outcome>()>> jobs) {
  std::vector<Outcome> out(jobs.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(loop, jobs[i](), [&, i](std::exception_ptr, Outcome o) {
      out[i] = std::move(o);
      ++done;
    });
  }
  testing::runUntil(loop, [&] { return done == jobs.size(); });
  return out;
}

H2Reply text(std::string body, std::chrono::milliseconds spacing = 0ms) {
  H2Reply r;
  r.headers = {{"content-type", "text/plain"}};
  r.pieces = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
  r.spacing = spacing;
  return r;
}

class Http2Test : public ::testing::Test {
 protected:
  explicit Http2Test(sim::H2ServerOptions options = {})
      : server_([this](const H2Request& r) { return handler_ ? handler_(r) : text("ok:" + r.path); }, options),
        trust_("SSL_CERT_FILE", server_.caFile()) {}

  std::string url(const std::string& path) const { return server_.baseUrl() + path; }

  std::function<H2Reply(const H2Request&)> handler_;
  H2Server server_;
  EnvVar trust_;
  asio::io_context loop_;
};

TEST_F(Http2Test, AStreamedAnswerOverHttp2) {
  Client client(loop_.get_executor());
  auto r = runTask(loop_, get(client, url("/a?x=1")));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok:/a?x=1");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].authority, "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  // A body goes with its length.
  r = runTask(loop_, get(client, url("/b"), std::string(200000, 'x')));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body.size(), 200000u);
  EXPECT_EQ(reqs[1].header("content-length"), "200000");
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
}

class Http2LimitTest : public Http2Test {
 protected:
  Http2LimitTest() : Http2Test(sim::H2ServerOptions{.maxConcurrentStreams = 4}) {}
};

// A burst waits for the first connection's SETTINGS, then fills each
// connection up to the peer's limit before the next is dialled; the second
// connection resumes the first one's TLS session.
TEST_F(Http2LimitTest, StreamsShareAConnectionUpToThePeersLimit) {
  handler_ = [](const H2Request& r) { return text("ok:" + r.path, 100ms); };
  Client client(loop_.get_executor());
  std::vector<std::function<Task<Outcome>()>> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back([&, i] { return get(client, url("/" + std::to_string(i))); });
  auto out = runAll(loop_, jobs);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].error, "") << i;
    EXPECT_EQ(out[i].body, "ok:/" + std::to_string(i)) << i;
  }
  EXPECT_EQ(server_.connectionsAccepted(), 3u);  // 4 + 4 + 2
  EXPECT_EQ(client.dialsMade(), 3u);
  EXPECT_GE(client.sessionsResumed(), 1u);
}

// GOAWAY in the middle of a burst: the streams the server never processed
// go again on a new connection; the others end as usual.
TEST_F(Http2Test, GoAwayMidBurstSendsTheUnprocessedAgain) {
  // The first three are answered (slowly); the last three get no answer
  // before the GOAWAY, which names stream 5 (the third) as the last one.
  std::atomic<int> seen{0};
  handler_ = [&](const H2Request& r) {
    H2Reply reply = text("ok:" + r.path, 300ms);
    reply.unanswered = r.path >= "/3" && seen++ < 3;
    return reply;
  };
  Client client(loop_.get_executor());
  std::vector<std::function<Task<Outcome>()>> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back([&, i] { return get(client, url("/" + std::to_string(i))); });
  std::thread away([&] {
    if (server_.waitRequests(6)) server_.goAway(0, 5);
  });
  auto out = runAll(loop_, jobs);
  away.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].error, "") << i;
    EXPECT_EQ(out[i].body, "ok:/" + std::to_string(i)) << i;
  }
  EXPECT_EQ(server_.connectionsAccepted(), 2u);
  EXPECT_EQ(server_.requests().size(), 9u);  // the last three twice
}

TEST_F(Http2Test, ARefusedStreamGoesAgainAndAResetOneFails) {
  int seen = 0;
  handler_ = [&](const H2Request& r) {
    H2Reply reply = text("ok");
    if (r.path == "/refuse" && seen++ == 0) reply.refuse = true;
    if (r.path == "/reset") {
      reply.ending = H2Reply::Ending::Reset;
      reply.resetCode = 2;
    }
    return reply;
  };
  Client client(loop_.get_executor());
  auto refused = runTask(loop_, get(client, url("/refuse")));
  EXPECT_EQ(refused.error, "");
  EXPECT_EQ(refused.body, "ok");
  auto reset = runTask(loop_, get(client, url("/reset")));
  EXPECT_EQ(reset.error, "http2: stream reset by the peer (INTERNAL_ERROR)");
  // The connection goes on with other streams.
  EXPECT_EQ(runTask(loop_, get(client, url("/after"))).body, "ok");
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
}

// What a reader that holds saw: its stream's body, how much of it came
// while it held, and another stream's body fetched meanwhile.
struct HeldSeen {
  std::string error;
  std::size_t whileHeld = 0;
  std::string other;
  std::string all;
};

Task<void> readHeld(const Client& client, std::string heldUrl, std::string otherUrl, HeldSeen& seen) {
  Request req{"GET", std::move(heldUrl), {}, std::nullopt};
  auto body = co_await client.open(bg(), req);
  if (!body) {
    seen.error = body.error().text();
    co_return;
  }
  bool holding = true;
  // While holding, the first piece is taken, then nothing.
  body->setConsumer([&seen, &holding](std::string_view piece) -> std::size_t {
    if (holding && !seen.all.empty()) return 0;
    seen.all.append(piece);
    return piece.size();
  });
  auto held = co_await body->waitHeld();
  if (!held || !*held) {
    seen.error = "not held";
    co_return;
  }
  // The server stays blocked: another stream completes meanwhile, and what
  // the held stream took stays within its window.
  Outcome other = co_await get(client, otherUrl);
  seen.other = other.body;
  seen.whileHeld = seen.all.size();
  holding = false;
  body->release();
  auto end = co_await body->waitHeld();
  if (!end) seen.error = end.error().text();
}

// A reader that holds keeps its stream within the stream's window: the
// server cannot send past it, another stream on the same connection goes
// on, and the held one resumes whole once released.
TEST_F(Http2Test, AHeldStreamWaitsInItsWindowWhileOthersGoOn) {
  const std::string big(4 << 20, 'b');
  handler_ = [&](const H2Request& r) {
    H2Reply reply;
    if (r.path == "/big") {
      for (std::size_t at = 0; at < big.size(); at += 16 << 10) reply.pieces.push_back(big.substr(at, 16 << 10));
    } else {
      reply.pieces = {"small"};
    }
    return reply;
  };
  Client client(loop_.get_executor());
  HeldSeen seen;
  runTask(loop_, readHeld(client, url("/big"), url("/small"), seen));
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.other, "small");
  EXPECT_LE(seen.whileHeld, 512u << 10);
  EXPECT_EQ(seen.all.size(), big.size());
  EXPECT_TRUE(seen.all == big);
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
}

// The answer's head counts as bytes for the idle limit, as over HTTP/1.1:
// a head after 600 ms and the body 600 ms later pass a limit of 1 s.
TEST_F(Http2Test, TheHeadCountsForTheIdleLimit) {
  handler_ = [](const H2Request&) {
    std::this_thread::sleep_for(600ms);  // the head leaves late (this connection's only stream)
    H2Reply r;
    r.pieces = {"", "late body"};
    r.spacing = 600ms;
    return r;
  };
  Client client(loop_.get_executor(), http::Options{.idleTimeout = 1s});
  auto r = runTask(loop_, get(client, url("/slow")));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "late body");
}

// Each hostile peer fails its exchange (or its connection) with a clear
// error, or is served anyway; an honest server's exchange on the same
// client goes on meanwhile.
TEST(Http2Hostile, PeersThatBreakTheProtocol) {
  using M = H2Server::Misbehaviour;
  struct Case {
    M misbehaviour;
    std::string wantError;  // its start; empty: the exchange succeeds
    bool post = false;
  };
  const Case cases[] = {
      {M::BadPreface, "Get \""},
      {M::RstFlood, "Get \""},
      {M::SettingsFlood, "Get \""},
      {M::PingFlood, ""},  // every PING answered as it comes: nothing piles up
      // PINGs while reading nothing: the answers pile up to the bound, then
      // in the session until its own guard ends the connection.
      {M::PingFloodUnread, "Get \""},
      {M::HugeHeaders, "Get \""},
      {M::EndlessContinuation, "Get \""},
      {M::ClosedWindow, "Post \"", true},
      {M::DataOnClosedStream, ""},
  };
  H2Server honest([](const H2Request&) { return text("honest", 50ms); });
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.misbehaviour));
    H2Server hostile([](const H2Request&) { return text("served"); });
    hostile.misbehave(c.misbehaviour);
    // Both certificates trusted.
    testing::TempDir dir;
    std::string bundle = *readRegularFile(honest.caFile(), 1 << 20) + *readRegularFile(hostile.caFile(), 1 << 20);
    EnvVar trust("SSL_CERT_FILE", dir.file("ca.pem", bundle));
    asio::io_context loop;
    // The PINGs the client reads count for its connection, not for the
    // exchange: its idle limit must not end it first.
    const bool slowFlood = c.misbehaviour == M::PingFloodUnread;
    Client client(loop.get_executor(),
                  http::Options{.timeout = slowFlood ? 30s : 5s, .idleTimeout = slowFlood ? 20s : 1s});
    std::optional<std::string> body;
    if (c.post) body = std::string(1 << 20, 'p');
    auto out = runAll(loop, {[&] { return get(client, hostile.baseUrl() + "/x", body); },
                             [&] { return get(client, honest.baseUrl() + "/y"); }});
    if (c.wantError.empty()) {
      EXPECT_EQ(out[0].error, "");
      EXPECT_EQ(out[0].body, "served");
      // The connection carries another exchange after it.
      EXPECT_EQ(runTask(loop, get(client, hostile.baseUrl() + "/z")).body, "served");
    } else {
      EXPECT_TRUE(out[0].error.starts_with(c.wantError)) << out[0].error;
      EXPECT_GT(out[0].error.size(), c.wantError.size() + hostile.baseUrl().size() + 5) << out[0].error;
      if (c.misbehaviour == M::PingFloodUnread) {
        EXPECT_NE(out[0].error.find("http2: flood: "), std::string::npos) << out[0].error;
      }
      std::cout << "error: " << out[0].error << "\n";
    }
    EXPECT_EQ(out[1].error, "");
    EXPECT_EQ(out[1].body, "honest");
  }
}

// https through an HTTP CONNECT proxy from the environment, HTTP/2 inside
// the tunnel; plain http through the proxy in absolute form.
TEST_F(Http2Test, ThroughAProxyFromTheEnvironment) {
  testing::ConnectProxy proxy;
  EnvVar hp("HTTPS_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  EnvVar lp("https_proxy", std::nullopt), np("NO_PROXY", std::nullopt), lnp("no_proxy", std::nullopt);
  Client client(loop_.get_executor());
  const std::string origin = "origin.example.test:" + std::to_string(server_.port());
  auto r = runTask(loop_, get(client, "https://" + origin + "/tunnelled"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "ok:/tunnelled");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("CONNECT " + origin + " HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(server_.requests().at(0).authority, origin);

  std::string target;
  std::string forwardAuth;
  sim::HttpServer forward([&](sim::HttpExchange& ex) {
    target = ex.request().target;
    for (const auto& [name, value] : ex.request().headers) {
      if (name == "Proxy-Authorization") forwardAuth = value;
    }
    ex.respond(200, {}, "forwarded");
  });
  std::string forwardUrl = forward.baseUrl();
  forwardUrl.insert(forwardUrl.find("//") + 2, "user:p%40ss@");
  EnvVar hp2("HTTP_PROXY", forwardUrl);
  EnvVar lp2("http_proxy", std::nullopt);
  auto plain = runTask(loop_, get(client, "http://origin.example.test:81/plain?q=1"));
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.body, "forwarded");
  EXPECT_EQ(target, "http://origin.example.test:81/plain?q=1");
  // The proxy takes the request itself: the credentials go with it.
  EXPECT_EQ(forwardAuth, "Basic dXNlcjpwQHNz");
}

// Proxies from the environment, in a table: http and https proxies (the
// latter a TLS front of our own before a CONNECT proxy or a forwarding
// server), with and without credentials, to https and http origins, and
// what is refused. Over an https proxy everything, the CONNECT and the
// credentials first, travels inside TLS verified for the proxy.
TEST_F(Http2Test, ProxiesInATable) {
  testing::ConnectProxy tunnel;
  sim::TlsFront tlsTunnel(static_cast<std::uint16_t>(tunnel.port()));
  std::vector<std::string> forwarded;  // each forwarded request's target and Proxy-Authorization
  std::mutex mu;
  sim::HttpServer forward([&](sim::HttpExchange& ex) {
    std::string auth = "(none)";
    for (const auto& [name, value] : ex.request().headers) {
      if (name == "Proxy-Authorization") auth = value;
    }
    std::lock_guard lock(mu);
    forwarded.push_back(ex.request().target + " " + auth);
    ex.respond(200, {}, "forwarded");
  });
  sim::TlsFront tlsForward(forward.port());
  sim::TlsFront untrusted(static_cast<std::uint16_t>(tunnel.port()));
  // The origin's and the fronts' certificates trusted; the untrusted
  // front's not.
  testing::TempDir dir;
  std::string bundle = *readRegularFile(server_.caFile(), 1 << 20) + *readRegularFile(tlsTunnel.caFile(), 1 << 20) +
                       *readRegularFile(tlsForward.caFile(), 1 << 20);
  EnvVar trust("SSL_CERT_FILE", dir.file("ca.pem", bundle));
  EnvVar lp("https_proxy", std::nullopt), lp2("http_proxy", std::nullopt), np("NO_PROXY", std::nullopt),
      lnp("no_proxy", std::nullopt);
  const std::string origin = "origin.example.test:" + std::to_string(server_.port());
  const std::string plainOrigin = "http://origin.example.test:81/plain?q=1";
  auto at = [](std::string_view scheme, std::string_view userinfo, int port) {
    return fmt::format("{}://{}127.0.0.1:{}", scheme, userinfo, port);
  };
  struct Case {
    std::string variable, proxy, url;
    std::string want;     // the body, or the start of the error
    std::string connect;  // the tunnel's CONNECT request line and credentials ("" when none is expected)
    std::string forward;  // the forwarded target and credentials ("" when none is expected)
  };
  const Case cases[] = {
      {"HTTPS_PROXY", at("http", "user:p%40ss@", tunnel.port()), "https://" + origin + "/a", "ok:/a",
       "CONNECT " + origin + " Basic dXNlcjpwQHNz", ""},
      {"HTTPS_PROXY", at("https", "user:p%40ss@", tlsTunnel.port()), "https://" + origin + "/b", "ok:/b",
       "CONNECT " + origin + " Basic dXNlcjpwQHNz", ""},
      {"HTTPS_PROXY", at("https", "", tlsTunnel.port()), "https://" + origin + "/c", "ok:/c",
       "CONNECT " + origin + " (none)", ""},
      {"HTTP_PROXY", at("https", "user:p%40ss@", tlsForward.port()), plainOrigin, "forwarded", "",
       plainOrigin + " Basic dXNlcjpwQHNz"},
      {"HTTP_PROXY", at("http", "", forward.port()), plainOrigin, "forwarded", "", plainOrigin + " (none)"},
      // An https proxy is verified like any peer.
      {"HTTPS_PROXY", at("https", "user:secret@", untrusted.port()), "https://" + origin + "/d",
       "Get \"https://" + origin + "/d\": proxy: tls: certificate verify failed", "", ""},
      // A scheme that is neither: refused, the password hidden.
      {"HTTPS_PROXY", "socks5://user:secret@127.0.0.1:1080", "https://" + origin + "/e",
       "Get \"https://" + origin + "/e\": invalid proxy address socks5://user:***@127.0.0.1:1080: "
       "the scheme must be http or https", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    EnvVar other(c.variable == "HTTP_PROXY" ? "HTTPS_PROXY" : "HTTP_PROXY", std::nullopt);
    EnvVar proxy(c.variable, c.proxy);
    const std::size_t tunnelled = tunnel.requests().size();
    {
      std::lock_guard lock(mu);
      forwarded.clear();
    }
    Client client(loop_.get_executor());
    auto r = runTask(loop_, get(client, c.url));
    if (c.want.starts_with("Get ")) {
      EXPECT_TRUE(r.error.starts_with(c.want)) << r.error;
      EXPECT_EQ(r.error.find("secret"), std::string::npos) << r.error;
    } else {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.body, c.want);
    }
    auto seen = tunnel.requests();
    if (c.connect.empty()) {
      EXPECT_EQ(seen.size(), tunnelled);
    } else {
      ASSERT_EQ(seen.size(), tunnelled + 1);
      const std::string& head = seen.back();
      auto auth = head.find("Proxy-Authorization: ");
      std::string shown = head.substr(0, head.find(" HTTP/1.1\r\n")) + " " +
                          (auth == std::string::npos ? "(none)" : head.substr(auth + 21, head.find("\r\n", auth) - auth - 21));
      EXPECT_EQ(shown, c.connect);
    }
    std::lock_guard lock(mu);
    if (c.forward.empty()) {
      EXPECT_TRUE(forwarded.empty());
    } else {
      ASSERT_EQ(forwarded.size(), 1u);
      EXPECT_EQ(forwarded[0], c.forward);
    }
  }
}

// A TLS session stays resumable after its connection is closed: each of
// three connections, opened after the one before was closed, resumes. An
// origin and its session unused for the idle limit are forgotten.
TEST_F(Http2Test, SessionsOutliveTheirConnectionsNotTheIdleLimit) {
  Client client(loop_.get_executor(), http::Options{.reuseConnections = false});
  for (int i = 0; i < 3; ++i) {
    auto r = runTask(loop_, get(client, url("/" + std::to_string(i))));
    ASSERT_EQ(r.error, "");
    testing::runUntil(loop_, [&] { return client.connectionsOpen() == 0; });
  }
  EXPECT_EQ(server_.connectionsAccepted(), 3u);
  EXPECT_EQ(client.sessionsResumed(), 2u);
  EXPECT_EQ(client.originsKept(), 1u);
  EXPECT_EQ(client.sessionsKept(), 1u);

  client.setIdleLimit(300ms);
  ASSERT_EQ(runTask(loop_, get(client, url("/again"))).error, "");
  testing::runUntil(loop_, [&] { return client.originsKept() == 0 && client.sessionsKept() == 0; });
  EXPECT_EQ(client.originsKept(), 0u);
  EXPECT_EQ(client.sessionsKept(), 0u);
}

TEST(Http2Dial, TransportErrorsSayWhatFailed) {
  std::uint16_t closedPort;
  {
    sim::HttpServer gone([](sim::HttpExchange&) {});
    closedPort = gone.port();
  }
  H2Server untrusted([](const H2Request&) { return text("x"); });
  EnvVar trust("SSL_CERT_FILE", std::nullopt);
  asio::io_context loop;
  Client client(loop.get_executor());
  auto refused = runTask(loop, get(client, "https://127.0.0.1:" + std::to_string(closedPort) + "/"));
  EXPECT_EQ(refused.error, "Get \"https://127.0.0.1:" + std::to_string(closedPort) + "/\": dial tcp 127.0.0.1:" +
                               std::to_string(closedPort) + ": connect: connection refused");
  auto unverified = runTask(loop, get(client, untrusted.baseUrl() + "/"));
  EXPECT_TRUE(unverified.error.starts_with("Get \"" + untrusted.baseUrl() + "/\": tls: certificate verify failed"))
      << unverified.error;
}

// The client against a real server: nghttpx before the simulator's plain
// HTTP/1.1 server, speaking HTTP/1.1 or HTTP/2 to the client. A streamed
// answer behind a redirect, then a burst that a graceful stop (GOAWAY on
// HTTP/2) meets in the middle: every request in flight ends whole.
class InteropTest : public ::testing::TestWithParam<sim::NghttpxFront::Protocols> {};

TEST_P(InteropTest, ThroughNghttpx) {
  if (::access(sim::NghttpxFront::kDefaultBinary, X_OK) != 0) GTEST_SKIP() << "nghttpx is not installed";
  std::atomic<int> slow{0};
  sim::HttpServer backend([&](sim::HttpExchange& ex) {
    const std::string& t = ex.request().target;
    if (t == "/moved") return ex.respond(307, {{"Location", "/stream"}}, "moved");
    if (t == "/stream") {
      ex.start(200, {{"Content-Type", "text/event-stream"}});
      for (std::string piece : {"data: a\n\n", "data: b\n\n", "data: c\n\n"}) {
        ex.write(piece);
        std::this_thread::sleep_for(20ms);
      }
      return ex.end();
    }
    ++slow;
    ex.waitClientGone(300ms);
    ex.respond(200, {}, "slow" + t);
  });
  sim::NghttpxFront::Options options;
  options.protocols = GetParam();
  auto front = sim::NghttpxFront::create(backend.port(), options);
  ASSERT_TRUE(front) << front.error().text();
  EnvVar trust("SSL_CERT_FILE", (*front)->caFile());
  asio::io_context loop;
  std::optional<Client> owned(std::in_place, loop.get_executor());
  Client& client = *owned;
  auto streamed = runTask(loop, get(client, (*front)->baseUrl() + "/moved"));
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.body, "data: a\n\ndata: b\n\ndata: c\n\n");

  constexpr int kBurst = 20;
  std::vector<std::function<Task<Outcome>()>> jobs;
  for (int i = 0; i < kBurst; ++i) {
    jobs.push_back([&, i] { return get(client, (*front)->baseUrl() + "/" + std::to_string(i)); });
  }
  std::thread stopper([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (slow < kBurst && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    (*front)->gracefulStop();
  });
  auto out = runAll(loop, jobs);
  stopper.join();
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(out[i].error, "") << i;
    EXPECT_EQ(out[i].body, "slow/" + std::to_string(i)) << i;
  }
  // Its access log is whole once it has exited, which it does once no
  // connection is left: answers that left before the stop took effect
  // leave theirs open and idle in the client, which closes them as it goes.
  owned.reset();
  ASSERT_TRUE((*front)->waitExit(10s));
  auto served = (*front)->served();
  if (GetParam() == sim::NghttpxFront::Protocols::H2) {
    EXPECT_EQ(served.h2Requests, kBurst + 2);
    EXPECT_EQ(served.connections, 1);
  } else {
    EXPECT_EQ(served.h1Requests, kBurst + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, InteropTest,
                         ::testing::Values(sim::NghttpxFront::Protocols::H1, sim::NghttpxFront::Protocols::H2),
                         [](const auto& info) {
                           return info.param == sim::NghttpxFront::Protocols::H2 ? "h2" : "h1";
                         });

}  // namespace
}  // namespace tl
