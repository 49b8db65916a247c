// The HTTP client against the sim server on loopback.
#include "http_fetch.h"
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/detached.hpp>

#include "base/format.h"
#include "http/tls.h"
#include "http/url.h"
#include "loop_util.h"
#include "sim/http_server.h"
#include "sim/test_cert.h"
#include "sim/tls_front.h"
#include "http_env.h"
#include "test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using http::Client;
using http::Request;
using http::Response;
using sim::HttpExchange;
using sim::HttpRequest;
using sim::HttpServer;
using Clock = std::chrono::steady_clock;
using testing::bg;
using testing::runTask;
using testing::Signal;

// Every wait in these tests is bounded by this.
constexpr auto kBound = 10s;


// The requests a server has seen.
class Recorder {
 public:
  void add(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  std::vector<HttpRequest> all() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// Header names lower-cased, with their values; names that repeat would
// show up as one entry, which the tests below rule out.
std::map<std::string, std::string> headerMap(const HttpRequest& r) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : r.headers) {
    std::string k = n;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(m.contains(k)) << "header sent twice: " << n;
    m[k] = v;
  }
  return m;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
  Recorder rec;
  HttpServer srv([&](HttpExchange& ex) {
    rec.add(ex.request());
    ex.respond(200, {}, "ok");
  });
  ASSERT_FALSE(srv.error());
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  const std::string big(3 << 20, 'x');  // large enough for curl's own Expect threshold

  struct Case {
    std::string name;
    std::string method;
    http::Headers headers;
    std::optional<std::string> body;
    std::map<std::string, std::string> want;  // every header the server must see, and no other
  };
  const Case cases[] = {
      {"get",
       "GET",
       {{"Authorization", "Bearer t0ken"}, {"X-Request-ID", "r-1"}},
       std::nullopt,
       {{"host", host}, {"accept", "*/*"}, {"authorization", "Bearer t0ken"}, {"x-request-id", "r-1"}}},
      {"get with own accept",
       "GET",
       {{"Accept", "application/json"}},
       std::nullopt,
       {{"host", host}, {"accept", "application/json"}}},
      {"post json",
       "POST",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       {{"host", host}, {"accept", "*/*"}, {"content-type", "application/json"}, {"content-length", "7"}}},
      {"post without body", "POST", {}, std::nullopt, {{"host", host}, {"accept", "*/*"}, {"content-length", "0"}}},
      {"post large body",
       "POST",
       {{"Content-Type", "text/plain"}},
       big,
       {{"host", host},
        {"accept", "*/*"},
        {"content-type", "text/plain"},
        {"content-length", std::to_string(big.size())}}},
      {"empty header value", "GET", {{"X-Empty", ""}}, std::nullopt, {{"host", host}, {"accept", "*/*"}, {"x-empty", ""}}},
  };

  asio::io_context loop;

  Client client(loop.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTask(loop, testing::fetch(client, bg(), Request{c.method, srv.baseUrl() + "/path?q=1", c.headers, c.body}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first.status, 200);
    EXPECT_EQ(r->second, "ok");
    auto seen = rec.all();
    ASSERT_FALSE(seen.empty());
    const auto& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/path?q=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(headerMap(got), c.want);
    for (const auto& h : c.headers) {  // names arrive in the case given
      EXPECT_NE(std::find(got.headers.begin(), got.headers.end(), std::pair(h.name, h.value)), got.headers.end())
          << h.name;
    }
  }
}

TEST(HttpClient, StatusLines) {
  const std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/2 204", 204, ""},
      {"HTTP/1.1  404   Not  Found ", 404, "Not  Found"},
      {"HTTP/1.1 10000000000 OK", 0, "OK"},  // would overflow an int
      {"HTTP/1.1", 0, ""},
      // A status code is exactly three digits.
      {"HTTP/1.1 0000000200 OK", 0, "OK"},
      {"HTTP/1.1 0200 OK", 0, "OK"},
      {"HTTP/1.1 20 OK", 0, "OK"},
      {"HTTP/1.1 20x OK", 0, "OK"},
  };
  for (const auto& [line, status, text] : cases) {
    auto r = http::parseStatusLine(line);
    EXPECT_EQ(r.status, status) << line;
    EXPECT_EQ(r.statusText, text) << line;
  }
}

TEST(HttpClient, StatusReasonAndHeaders) {
  struct Case {
    std::string head;  // the status line, and any header lines before the common ones
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"200 OK", 200, "OK"},
      {"404 Not Found", 404, "Not Found"},
      {"418 Short and stout", 418, "Short and stout"},
      {"503", 503, "Service Unavailable"},  // no reason phrase: the standard one
      {"404 ", 404, "Not Found"},
      {"299", 299, ""},  // no standard text either
      {"302 Found\r\nLocation:", 302, "Found"},  // nowhere to go: the final response
  };
  HttpServer srv([&](HttpExchange& ex) {
    const auto& c = cases.at(std::stoul(ex.request().target.substr(1)));
    ex.writeRaw("HTTP/1.1 " + c.head + "\r\nX-Reply: yes\r\nx-lower: a b \r\nContent-Length: 4\r\n\r\nbody");
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.head);
    auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/" + std::to_string(i), {}, {}}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first.status, c.status);
    EXPECT_EQ(r->first.statusText, c.text);
    EXPECT_EQ(r->second, "body");
    EXPECT_EQ(http::findHeader(r->first.headers, "x-reply"), "yes");
    EXPECT_EQ(http::findHeader(r->first.headers, "X-LOWER"), "a b");
    EXPECT_EQ(http::findHeader(r->first.headers, "Content-Length"), "4");
    EXPECT_FALSE(http::findHeader(r->first.headers, "X-Missing"));
  }
}

// An answer's head read the same however the peer cuts it: a status line
// without a reason phrase, first alone or after an interim answer, is mended
// whatever the first piece holds.
TEST(HttpClient, AHeadReadsTheSameHoweverItIsCut) {
  const std::string answers[] = {
      "HTTP/1.1 503\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503\r\nContent-Length: 4\r\n\r\nbody",
  };
  std::atomic<std::size_t> cut{0}, which{0};
  HttpServer srv([&](HttpExchange& ex) {
    const std::string& a = answers[which];
    ex.writeRaw(a.substr(0, cut));
    // Apart in time, so that the client reads them apart.
    std::this_thread::sleep_for(5ms);
    ex.writeRaw(a.substr(cut));
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  for (std::size_t w = 0; w < std::size(answers); ++w) {
    for (std::size_t c = 1; c < answers[w].size(); c += (c < 50 ? 1 : 7)) {
      which = w;
      cut = c;
      auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}));
      ASSERT_TRUE(r) << w << " cut at " << c << ": " << r.error().text();
      EXPECT_EQ(r->first.status, 503) << w << " cut at " << c;
      EXPECT_EQ(r->first.statusText, "Service Unavailable");
      EXPECT_EQ(r->second, "body");
    }
  }
}

// The head's limit (64 KiB) counts from its first byte, the status line's
// among them, however it is cut.
TEST(HttpClient, TheHeadLimitCountsEveryByte) {
  struct Case {
    std::size_t reason, field, smallFields;  // the reason phrase, one large header, headers of 20 bytes
    std::size_t piece;                       // what the server writes at a time
    bool fits;
  };
  const Case cases[] = {
      {10, 0, 4000, 16 << 10, false},  {10, 0, 4000, 1000, false},   {40 << 10, 40 << 10, 0, 1000, false},
      {10, 80 << 10, 0, 16 << 10, false}, {10, 0, 3200, 16 << 10, true}, {60 << 10, 3 << 10, 0, 1000, true},
  };
  std::atomic<std::size_t> at{0};
  HttpServer srv([&](HttpExchange& ex) {
    const Case& c = cases[at];
    std::string head = "HTTP/1.1 200 " + std::string(c.reason, 'r') + "\r\n";
    if (c.field > 0) head += "X-Big: " + std::string(c.field, 'f') + "\r\n";
    for (std::size_t i = 0; i < c.smallFields; ++i) head += fmt::format("X-{:04}: vvvvvvvvvv\r\n", i);
    head += "Content-Length: 2\r\n\r\nok";
    for (std::size_t i = 0; i < head.size(); i += c.piece) {
      if (!ex.writeRaw(std::string_view(head).substr(i, c.piece))) return;
    }
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    at = i;
    auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}));
    if (cases[i].fits) {
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      EXPECT_EQ(r->second, "ok");
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().text(), "Get \"" + srv.baseUrl() + "/\": malformed HTTP response: header limit exceeded");
    }
  }
}

TEST(HttpClient, BodyArrivesPieceByPiece) {
  Signal clientGotFirst;
  std::atomic<bool> serverSawSignal{false};
  HttpServer srv([&](HttpExchange& ex) {
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    ex.write("first");
    serverSawSignal = clientGotFirst.waitFor();
    ex.write("second");
    ex.end();
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  std::vector<std::string> pieces;
  int responses = 0;
  auto r = runTask(loop, testing::send(client,
      bg(), Request{"GET", srv.baseUrl() + "/stream", {}, {}},
      [&](const Response& resp) {
        ++responses;
        EXPECT_EQ(resp.status, 200);
        EXPECT_TRUE(pieces.empty());
        return true;
      },
      [&](std::string_view piece) {
        pieces.emplace_back(piece);
        if (pieces.size() == 1) clientGotFirst.set();
        return true;
      }));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(r->statusText, "OK");
  EXPECT_EQ(http::findHeader(r->headers, "content-type"), "text/event-stream");
  EXPECT_TRUE(serverSawSignal);  // the first piece was seen before the second was sent
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "first");
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "firstsecond");
}

TEST(HttpClient, StoppingEarlySucceedsAndDropsTheConnection) {
  std::atomic<int> gone{0};
  HttpServer srv([&](HttpExchange& ex) {
    if (ex.request().target == "/after") return ex.respond(200, {}, "fresh");
    ex.start(200);
    ex.write("piece");
    if (ex.waitClientGone(kBound)) ++gone;
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  struct Case {
    std::string name;
    bool stopAtResponse;
  };
  for (const Case& c : {Case{"onResponse returns false", true}, Case{"onBody returns false", false}}) {
    SCOPED_TRACE(c.name);
    int bodyCalls = 0;
    auto r = runTask(loop, testing::send(client,
        bg(), Request{"GET", srv.baseUrl() + "/stream", {}, {}},
        [&](const Response&) { return !c.stopAtResponse; },
        [&](std::string_view) {
          ++bodyCalls;
          return false;
        }));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bodyCalls, c.stopAtResponse ? 0 : 1);
  }
  // Both unfinished responses closed their connections; a new request gets a fresh one.
  auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/after", {}, {}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->second, "fresh");
  EXPECT_EQ(srv.connectionsAccepted(), 3u);
  srv.stop();
  EXPECT_EQ(gone, 2);
}

// Cancellation, context deadlines and the client timeout, before the
// response's headers and while its body is read.
TEST(HttpClient, EndingAnExchangeEarly) {
  Signal* arrived = nullptr;  // set per case, before the request is sent
  std::mutex mu;
  std::atomic<int> sawGone{0};
  HttpServer srv([&](HttpExchange& ex) {
    {
      std::lock_guard lock(mu);
      if (arrived) arrived->set();
    }
    if (ex.request().target == "/stream") {
      ex.start(200);
      ex.write("first");
    }
    if (ex.waitClientGone(kBound)) ++sawGone;  // silent until the client leaves
  });

  enum class Cause { Cancel, Deadline, ClientTimeout };
  struct Case {
    std::string method;
    std::string path;
    Cause cause;
    std::string want;  // {url} stands for the quoted URL
    ErrorKind kind;
  };
  const Case cases[] = {
      {"GET", "/silent", Cause::Cancel, "Get {url}: context canceled", ErrorKind::Cancelled},
      {"POST", "/silent", Cause::Cancel, "Post {url}: context canceled", ErrorKind::Cancelled},
      {"GET", "/silent", Cause::Deadline, "Get {url}: context deadline exceeded", ErrorKind::DeadlineExceeded},
      {"GET", "/silent", Cause::ClientTimeout,
       "Get {url}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       ErrorKind::DeadlineExceeded},
      {"GET", "/stream", Cause::Cancel, "context canceled", ErrorKind::Cancelled},
      {"GET", "/stream", Cause::Deadline, "context deadline exceeded", ErrorKind::DeadlineExceeded},
      {"GET", "/stream", Cause::ClientTimeout,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       ErrorKind::DeadlineExceeded},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string url = srv.baseUrl() + c.path;
    std::string want = c.want;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, quote(url));
    SCOPED_TRACE(want);

    Signal got;
    {
      std::lock_guard lock(mu);
      arrived = &got;
    }
    http::Options opts;
    if (c.cause == Cause::ClientTimeout) opts.timeout = 300ms;
    asio::io_context loop;
    Client client(loop.get_executor(), opts);
    Ctx ctx = c.cause == Cause::Deadline ? Context::withTimeout(bg(), 300ms, loop.get_executor()) : Context::withCancel(bg());
    CancelGuard guard(ctx);
    std::optional<Clock::time_point> cancelledAt;
    std::thread canceller;
    if (c.cause == Cause::Cancel && c.path == "/silent") {
      // From another thread, once the server holds the request. A stream
      // is cancelled by the client when its first piece arrives.
      canceller = std::thread([&] {
        got.waitFor();
        cancelledAt = Clock::now();
        ctx->cancel();
      });
    }
    auto start = Clock::now();
    auto r = runTask(loop, testing::send(client,
        ctx, Request{c.method, url, {}, std::nullopt}, nullptr, [&](std::string_view) {
          if (c.cause == Cause::Cancel && !ctx->done()) {
            cancelledAt = Clock::now();
            ctx->cancel();
          }
          return true;
        }));
    auto end = Clock::now();
    if (canceller.joinable()) canceller.join();
    ++n;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_LT(end - start, 3s);  // the deadlines are 300 ms away
    if (cancelledAt) {
      EXPECT_LT(end - *cancelledAt, 2s);
    }
    // The server notices that the client has left.
    auto until = Clock::now() + kBound;
    while (sawGone < n && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(sawGone, n);
  }
  std::lock_guard lock(mu);
  arrived = nullptr;
}

TEST(HttpClient, FailuresBeforeAnyResponse) {
  std::uint16_t closedPort;
  {
    HttpServer gone([](HttpExchange&) {});
    closedPort = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/routes";
  HttpServer plain([](HttpExchange& ex) { ex.respond(200, {}, "not TLS"); });
  const std::string tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/routes";
  asio::io_context loop;
  Client client(loop.get_executor());
  struct Case {
    std::string method;
    std::string url;
    std::string want;  // the whole text, or its start when it ends with "*"
  };
  const Case cases[] = {
      {"GET", "/routes", R"(Get "/routes": unsupported protocol scheme "")"},
      {"GET", "", R"(Get "": unsupported protocol scheme "")"},
      {"POST", "ftp://127.0.0.1/x", R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"GET", refused, "Get " + quote(refused) + ": *"},
      {"GET", tls, "Get " + quote(tls) + ": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = runTask(loop, testing::fetch(client, bg(), Request{c.method, c.url, {}, {}}));
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    if (c.want.ends_with("*")) {
      std::string prefix = c.want.substr(0, c.want.size() - 1);
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_GT(text.size(), prefix.size() + 5) << text;  // curl's words follow
      std::cout << "curl's words: " << text << "\n";
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
}

TEST(HttpClient, BodyCutShortIsAnError) {
  HttpServer srv([](HttpExchange& ex) {
    ex.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    ex.abort();
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  std::string body;
  auto r = runTask(loop, testing::send(client, bg(), Request{"GET", srv.baseUrl() + "/cut", {}, {}}, nullptr, [&](std::string_view p) {
    body.append(p);
    return true;
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(body, "short");
  EXPECT_FALSE(r.error().text().starts_with("Get ")) << r.error().text();  // after the headers: the bare cause
  EXPECT_FALSE(r.error().text().empty());
  std::cout << "cut short: " << r.error().text() << "\n";
}

// A TLS server on loopback that answers every connection with the same
// bytes, then ends it with close_notify or with a bare FIN (its TLS stream
// cut short). One connection at a time, on a thread of its own.
class ScriptedTlsServer {
 public:
  ScriptedTlsServer(std::string answer, bool closeNotify)
      : answer_(std::move(answer)), closeNotify_(closeNotify), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert_.cert());
    SSL_CTX_use_PrivateKey(ctx_, cert_.key());
    listen_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTlsServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return cert_.caFile(); }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        if (closeNotify_) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string answer_;
  bool closeNotify_;
  sim::TestCert cert_;
  SSL_CTX* ctx_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Over TLS, a body whose end is the connection's end is whole only when the
// peer said close_notify; a bare FIN cuts it short. Bodies with their own
// framing fail as they always did when cut, and end well when whole.
TEST(HttpClient, ATruncatedTlsBodyIsNotTakenAsWhole) {
  struct Case {
    std::string answer;
    std::string body;         // what arrives either way
    std::string withNotify;   // "" for success, else the error
    std::string withoutNotify;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nhalf an answer", "half an answer", "", "tls: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}\n", "",
       "tls: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello",
       "transfer closed with outstanding read data remaining", "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "short", "transfer closed with 95 bytes remaining to read",
       "transfer closed with 95 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole", "whole", "", ""},
  };
  for (const auto& c : cases) {
    for (bool notify : {true, false}) {
      SCOPED_TRACE(c.answer + (notify ? " (close_notify)" : " (bare FIN)"));
      ScriptedTlsServer srv(c.answer, notify);
      testing::EnvVar trust("SSL_CERT_FILE", srv.caFile());
      asio::io_context loop;
      Client client(loop.get_executor());
      std::string body;
      auto r = runTask(loop, testing::send(client, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}, nullptr,
                                         [&](std::string_view p) {
                                           body.append(p);
                                           return true;
                                         }));
      const std::string& want = notify ? c.withNotify : c.withoutNotify;
      EXPECT_EQ(r ? "" : r.error().text(), want);
      EXPECT_EQ(body, c.body);
    }
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the system's certificates: with
// either set, a certificate of the system's store is trusted no more. What
// they name must be readable, or nothing is trusted and the error names it.
TEST(HttpClient, TheTrustStoreVariables) {
  // A certificate of the system's store, which it trusts.
  std::unique_ptr<X509, decltype(&X509_free)> systemCa(nullptr, X509_free);
  if (std::FILE* f = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r")) {
    systemCa.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!systemCa) GTEST_SKIP() << "no system certificates";
  sim::TestCert ours;
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  const std::string emptyDir = (dir.path() / "empty").string();
  const std::string notPem = dir.file("not.pem", "not a certificate\n");
  struct Case {
    std::optional<std::string> file, dir;
    std::string want;  // "system", "ours" (what is trusted), or the start of the error
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "system"},
      {ours.caFile(), std::nullopt, "ours"},
      {std::nullopt, emptyDir, "none"},
      {ours.caFile(), emptyDir, "ours"},
      {"", "", "system"},  // empty counts as not set
      {dir.path().string() + "/missing.pem", std::nullopt, "SSL_CERT_FILE " + dir.path().string() + "/missing.pem: no such file"},
      {notPem, std::nullopt, "SSL_CERT_FILE " + notPem + ": no certificate in it"},
      {std::nullopt, dir.path().string() + "/missing", "SSL_CERT_DIR " + dir.path().string() + "/missing: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(unset)") + " " + c.dir.value_or("(unset)"));
    testing::EnvVar file("SSL_CERT_FILE", c.file), certDir("SSL_CERT_DIR", c.dir);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    auto r = http::useTrustStore(ctx);
    auto checked = http::checkTrustStore();
    EXPECT_EQ(checked.has_value(), r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
      SSL_CTX_free(ctx);
      continue;
    }
    auto trusts = [&](X509* cert) {
      X509_STORE_CTX* v = X509_STORE_CTX_new();
      X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(ctx), cert, nullptr);
      X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(v), X509_V_FLAG_PARTIAL_CHAIN);
      bool ok = X509_verify_cert(v) == 1;
      X509_STORE_CTX_free(v);
      return ok;
    };
    std::string trusted = trusts(systemCa.get()) ? "system" : trusts(ours.cert()) ? "ours" : "none";
    EXPECT_EQ(trusted, c.want);
    SSL_CTX_free(ctx);
  }
}

TEST(HttpClient, RedirectsKeepAuthorizationOnlyForTheSameHost) {
  Recorder recA, recB;
  HttpServer other([&](HttpExchange& ex) {
    recB.add(ex.request());
    ex.respond(200, {}, "other");
  });
  const std::string otherUrl = other.baseUrl();
  HttpServer srv([&](HttpExchange& ex) {
    recA.add(ex.request());
    const std::string& t = ex.request().target;
    if (t.starts_with("/to-same/")) return ex.respond(std::stoi(t.substr(9)), {{"Location", "/target"}}, "moved");
    if (t.starts_with("/to-other/")) {
      return ex.respond(std::stoi(t.substr(10)), {{"Location", otherUrl + "/target"}}, "moved");
    }
    if (t == "/loop") return ex.respond(302, {{"Location", "/loop"}});
    ex.respond(200, {}, "same");
  });

  struct Case {
    std::string method;
    std::string path;
    bool toOther;
    std::string wantMethod;  // at the target
    bool wantBody;
    bool wantAuth;
  };
  const Case cases[] = {
      {"GET", "/to-same/302", false, "GET", false, true},
      {"GET", "/to-other/302", true, "GET", false, false},
      {"POST", "/to-same/302", false, "GET", false, true},
      {"POST", "/to-same/303", false, "GET", false, true},
      {"POST", "/to-other/301", true, "GET", false, false},
      {"POST", "/to-same/307", false, "POST", true, true},
      {"POST", "/to-other/308", true, "POST", true, false},
  };
  asio::io_context loop;
  Client client(loop.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::optional<std::string> body;
    if (c.method == "POST") body = "payload";
    int responses = 0;
    std::string got;
    auto r = runTask(loop, testing::send(client,
        bg(),
        Request{c.method, srv.baseUrl() + c.path,
                {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}, {"X-Org", "org-1", true}}, body},
        [&](const Response& resp) {
          ++responses;
          EXPECT_EQ(resp.status, 200);
          return true;
        },
        [&](std::string_view p) {
          got.append(p);
          return true;
        }));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(got, c.toOther ? "other" : "same");  // only the final response's body
    auto seen = (c.toOther ? recB : recA).all();
    ASSERT_FALSE(seen.empty());
    const auto& at = seen.back();
    EXPECT_EQ(at.target, "/target");
    EXPECT_EQ(at.method, c.wantMethod);
    EXPECT_EQ(at.body, c.wantBody ? "payload" : "");
    EXPECT_EQ(at.header("Content-Length").has_value(), c.wantBody);
    EXPECT_EQ(at.header("Authorization").has_value(), c.wantAuth);
    EXPECT_EQ(at.header("X-Org").has_value(), c.wantAuth);  // origin-only, like Authorization
    if (c.wantAuth) {
      EXPECT_EQ(at.header("Authorization"), "Bearer secret");
    }
    EXPECT_EQ(at.header("X-Trace"), "t1");
  }

  auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/loop", {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get " + quote(srv.baseUrl() + "/loop") + ": stopped after 10 redirects");
}

TEST(HttpClient, RedirectsFromHttpsStayOnHttps) {
  Recorder plainSeen;
  HttpServer plain([&](HttpExchange& ex) {
    plainSeen.add(ex.request());
    ex.respond(200, {}, "in clear");
  });
  HttpServer srv([&](HttpExchange& ex) {
    const std::string& t = ex.request().target;
    if (t == "/to-http") return ex.respond(307, {{"Location", plain.baseUrl() + "/target"}}, "moved");
    if (t == "/to-https") return ex.respond(308, {{"Location", "/target"}}, "moved");
    ex.respond(200, {}, "over tls");
  });
  sim::TlsFront front(srv.port());
  ASSERT_NE(front.port(), 0);
  testing::EnvVar certs("SSL_CERT_FILE", front.caFile());

  asio::io_context loop;
  Client client(loop.get_executor());
  auto ok = runTask(loop, testing::fetch(client, bg(), Request{"POST", front.baseUrl() + "/to-https", {}, "payload"}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->second, "over tls");

  auto refused = runTask(loop, testing::fetch(client, bg(), Request{"POST", front.baseUrl() + "/to-http", {}, "payload"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Post " + quote(front.baseUrl() + "/to-http") + ": redirect from https to http refused");
  EXPECT_TRUE(plainSeen.all().empty());
}

TEST(HttpClient, TheTimeoutSpansEveryRedirect) {
  HttpServer srv([&](HttpExchange& ex) {
    int n = std::stoi(ex.request().target.substr(1));
    ex.waitClientGone(100ms);
    ex.respond(302, {{"Location", "/" + std::to_string(n + 1)}});
  });
  asio::io_context loop;
  http::Options o;
  o.timeout = 350ms;  // more than any one exchange takes, less than ten of them
  Client client(loop.get_executor(), o);
  auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/0", {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded) << r.error().text();
}

TEST(HttpClient, RunningOutOfDescriptorsIsNamed) {
  HttpServer srv([&](HttpExchange& ex) { ex.respond(200, {}, "ok"); });
  asio::io_context loop;
  Client client(loop.get_executor());
  auto warm = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}));
  ASSERT_TRUE(warm) << warm.error().text();
  // What the first exchange left for the loop runs now: with no descriptor
  // free, a sanitizer cannot check the memory a call touches.
  loop.restart();
  loop.poll();

  // Every descriptor taken: the next connection cannot get a socket.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  http::Options fresh;
  fresh.reuseConnections = false;
  Client another(client, fresh);
  auto r = runTask(loop, testing::fetch(another, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}));
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get " + quote(srv.baseUrl() + "/") + ": socket: too many open files");
}

TEST(HttpClient, ReusesConnectionsAcrossRequestsAndClients) {
  struct Case {
    std::string name;
    bool reuse;
    bool twoClients;  // the second request through a client sharing the first one's connections
    std::uint64_t wantConnections;
  };
  const Case cases[] = {
      {"sequential", true, false, 1},
      {"a client sharing the connections", true, true, 1},
      {"reuse off", false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> conns;
    std::mutex mu;
    HttpServer srv([&](HttpExchange& ex) {
      {
        std::lock_guard lock(mu);
        conns.push_back(ex.request().connectionId);
      }
      ex.respond(200, {}, "hi");
    });
    http::Options opts;
    opts.reuseConnections = c.reuse;
    asio::io_context loop;
    Client client(loop.get_executor(), opts);
    Client sharing(client, http::Options{.timeout = 5s, .reuseConnections = c.reuse});
    for (int i = 0; i < 2; ++i) {
      const Client& through = c.twoClients && i == 1 ? sharing : client;
      auto r = runTask(loop, testing::fetch(through, bg(), Request{"GET", srv.baseUrl() + "/", {}, {}}));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->second, "hi");
    }
    EXPECT_EQ(srv.connectionsAccepted(), c.wantConnections);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0] == conns[1], c.wantConnections == 1);
  }
}

TEST(HttpClient, ManyConcurrentRequests) {
  HttpServer srv([](HttpExchange& ex) {
    if (ex.request().method == "POST") return ex.respond(200, {}, ex.request().body);
    ex.start(200);
    ex.write(ex.request().target);
    ex.write("|");
    ex.end();
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  constexpr int kTasks = 8, kEach = 40;
  int ok = 0, finished = 0;
  // Eight tasks on one loop, each making its requests one after another.
  auto task = [&](int t) -> Task<void> {
    for (int i = 0; i < kEach; ++i) {
      std::string id = fmt::format("/t{}/{}", t, i);
      bool post = i % 2 == 1;
      Request req{post ? "POST" : "GET", srv.baseUrl() + id, {}, post ? std::optional(id) : std::nullopt};
      Ctx ctx = bg();
      auto r = co_await testing::fetch(client, ctx, req);
      if (!r) {
        ADD_FAILURE() << r.error().text();
        continue;
      }
      if (r->second == (post ? id : id + "|")) ++ok;
      else ADD_FAILURE() << r->second;
    }
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) asio::co_spawn(loop, task(t), asio::detached);
  testing::runUntil(loop, [&] { return finished == kTasks; });
  EXPECT_EQ(ok, kTasks * kEach);
  EXPECT_LE(srv.connectionsAccepted(), static_cast<std::uint64_t>(kTasks * 4));  // connections were reused
}

TEST(HttpClient, AReaderThatFallsBehindPausesTheTransfer) {
  // 8 MiB arrive in one go while the reader looks at one piece at a time:
  // the client holds at most about a mebibyte for it, and every byte
  // arrives in order.
  const std::string big = [] {
    std::string s(8 << 20, 'a');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  HttpServer srv([&](HttpExchange& ex) { ex.respond(200, {}, big); });
  asio::io_context loop;
  Client client(loop.get_executor());
  auto read = [&]() -> Task<std::string> {
    Ctx ctx = bg();
    Request req{"GET", srv.baseUrl() + "/big", {}, {}};
    auto body = co_await client.open(ctx, req);
    EXPECT_TRUE(body);
    std::string all;
    std::size_t largest = 0;
    for (;;) {
      auto piece = co_await body->next();
      EXPECT_TRUE(piece);
      if (!piece || piece->empty()) break;
      largest = std::max(largest, piece->size());
      all.append(*piece);
      co_await sleepFor(ctx, 1ms);  // slower than the sender
    }
    EXPECT_LE(largest, std::size_t{1} << 21);
    co_return all;
  };
  EXPECT_TRUE(runTask(loop, read()) == big);
}

TEST(SimHttpServer, KeepAliveAndHandlersThatDoNotAnswer) {
  HttpServer srv([](HttpExchange& ex) {
    if (ex.request().target == "/nothing") return;
    if (ex.request().target == "/close") return ex.respond(200, {{"Connection", "close"}}, "bye");
    ex.start(201, {{"X-Stream", "1"}});
    ex.write("left open");  // ended by the server
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/nothing", 500, "handler did not respond\n"},
      {"/open", 201, "left open"},
      {"/close", 200, "bye"},
      {"/open", 201, "left open"},
  };
  for (const auto& c : cases) {
    auto r = runTask(loop, testing::fetch(client, bg(), Request{"GET", srv.baseUrl() + c.path, {}, {}}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first.status, c.status);
    EXPECT_EQ(r->second, c.body);
  }
  // One connection for the first three, closed by "Connection: close", then a second.
  EXPECT_EQ(srv.connectionsAccepted(), 2u);
}

TEST(SimHttpServer, StopsWhileHandlersWaitAndClientsHang) {
  Signal waiting;
  auto srv = std::make_unique<HttpServer>([&](HttpExchange& ex) {
    waiting.set();
    ex.waitClientGone(1h);  // returns when the server stops
  });
  asio::io_context loop;
  Client client(loop.get_executor());
  Ctx ctx = Context::withCancel(bg());
  CancelGuard guard(ctx);
  Result<std::pair<Response, std::string>> r;
  std::thread t([&] { r = runTask(loop, testing::fetch(client, ctx, Request{"GET", srv->baseUrl() + "/wait", {}, {}})); });
  ASSERT_TRUE(waiting.waitFor());
  auto start = Clock::now();
  srv.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();  // the connection closed under the request
  EXPECT_FALSE(r && r->first.status == 200);
}

}  // namespace
}  // namespace tl

namespace tl {
namespace {

TEST(HttpClientErrors, PasswordsInUrlsAreRedacted) {
  asio::io_context loop;
  http::Client client(loop.get_executor());
  auto ctx = Context::background();
  http::Request req;
  req.url = "ftp://user:secret@127.0.0.1:1/x";
  auto r = runTask(loop, testing::fetch(client, ctx, req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"ftp://user:***@127.0.0.1:1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(http::redactPassword("http://u@h/p"), "http://u@h/p");
  EXPECT_EQ(http::redactPassword("https://u:p@h:1/a@b?c"), "https://u:***@h:1/a@b?c");
  EXPECT_EQ(http::redactPassword("/routes"), "/routes");
}

}  // namespace
}  // namespace tl
