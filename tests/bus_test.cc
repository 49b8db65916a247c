// The bus session against the fake bus on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>

#include "bus/bus_session.h"
#include "bus/websocket.h"
#include "connect_proxy.h"
#include "json/json.h"
#include "loop_util.h"
#include "sim/fake_bus.h"
#include "sim/http_server.h"
#include "sim/tls_front.h"
#include "http_env.h"
#include "test_util.h"
#include "sim/test_cert.h"
#include "ws_peer.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::FakeBus;

struct Request {
  std::string thread, text, model;
};

std::string requestEnvelope(const std::string& source, const std::string& topic, const std::string& payload,
                            const std::string& type = "agent.request") {
  bus::Envelope e;
  e.id = "r1";
  e.type = type;
  e.version = "1.1";
  e.source = source;
  e.topic = topic;
  e.payload = json::Raw(payload);
  return *json::encode(e);
}

// The frame of a "pub" command, as the service puts it on the queue.
std::string pub(const std::string& id, std::size_t padding = 0) {
  bus::Envelope e;
  e.id = id;
  e.type = "changes";
  e.version = "1.1";
  e.source = "openai";
  e.topic = "changes.service.openai.t1";
  e.payload = json::Raw("{\"data\":" + json::encode(std::string(padding, 'x')).value() + "}");
  return *json::encode(bus::ClientCmd{"pub", "", e});
}

std::string idOf(const std::string& frame) {
  bus::ClientCmd c;
  if (!json::decode(frame, c) || !c.body) return "?";
  return c.body->id;
}

std::optional<std::string> header(const FakeBus::Seen& s, const std::string& name) {
  for (const auto& [k, v] : s.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.url = "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws";
    opts_.name = "openai";
    opts_.reconnectBaseMs = 10;
    opts_.reconnectMaxMs = 40;
    bus_.attach(server_);
  }

  void TearDown() override { stop(); }

  void start() {
    ctx_ = Context::withCancel(Context::background());
    busSession_ = std::make_unique<bus::BusSession>(
        opts_,
        [this](const Ctx&, const std::string& thread, const bus::AgentRequestPayload& p) {
          std::lock_guard lock(mu_);
          requests_.push_back({thread, p.text, p.model});
          cv_.notify_all();
        },
        queue_);
    session_ = loop_.spawn(busSession_->reconnectLoop(ctx_));
  }

  // Cancels the service context and waits (bounded) for the loop to return.
  void stop() {
    if (session_.valid()) {
      ctx_->cancel();
      testing::LoopThread::get(session_, 10s);
    }
    loop_.stop();
  }

  // Puts a command on the outbound queue from outside the loop.
  void put(std::string frame) {
    Ctx bg = Context::background();
    auto f = loop_.spawn(queue_.put(std::move(frame), bg));
    EXPECT_TRUE(testing::LoopThread::get(f));
  }

  bool waitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }

  testing::LogCapture log_;
  sim::HttpServer server_{[](sim::HttpExchange& ex) { ex.respond(404); }};
  FakeBus bus_;
  bus::BusOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  testing::LoopThread loop_;
  bus::OutboundQueue queue_{loop_.executor()};
  std::unique_ptr<bus::BusSession> busSession_;
  Ctx ctx_;
  std::future<void> session_;
};

TEST_F(BusTest, HandshakeSubscriptionAndUpgradeHeaders) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  auto c = bus_.connection(0);
  EXPECT_EQ(c.frames[0], R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  EXPECT_EQ(c.target, "/ws");
  EXPECT_EQ(header(c, "X-Service-Name"), "openai");
  EXPECT_EQ(header(c, "X-Protocol-Version"), "1.1");
  for (const char* absent : {"Authorization", "X-Service-Cid", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions",
                             "User-Agent"}) {
    EXPECT_FALSE(header(c, absent)) << absent;
  }
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: connected cid=cid-1\n"));
}

TEST_F(BusTest, KeyAndConnectionIdOnLaterDials) {
  opts_.apiKey = "k-123";
  bus_.pushScript({0, FakeBus::ackWithCid("c1")});
  bus_.pushScript({0, FakeBus::ackWithCid("")});  // an empty reason drops the id
  bus_.pushScript({0, FakeBus::ackWithCid("c3")});
  bus_.pushScript({0, FakeBus::ackWithoutBlock()});  // no ack block keeps it
  start();
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(bus_.waitFrames(i, 1)) << i;
    bus_.close(i, false);
  }
  ASSERT_TRUE(bus_.waitFrames(4, 1));
  EXPECT_EQ(header(bus_.connection(0), "Authorization"), "Bearer k-123");
  EXPECT_FALSE(header(bus_.connection(0), "X-Service-Cid"));
  EXPECT_EQ(header(bus_.connection(1), "X-Service-Cid"), "c1");
  EXPECT_FALSE(header(bus_.connection(2), "X-Service-Cid"));
  EXPECT_EQ(header(bus_.connection(3), "X-Service-Cid"), "c3");
  EXPECT_EQ(header(bus_.connection(4), "X-Service-Cid"), "c3");
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: connected cid=\n"));
}

TEST_F(BusTest, RequestsAreFilteredAndHandedOver) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  const std::string topic = "agent.openai.t1";
  const std::string frames[] = {
      requestEnvelope("openai", topic, R"({"text":"own"})"),         // echo
      requestEnvelope("openai.worker", topic, R"({"text":"own"})"),  // echo
      requestEnvelope("openai2", topic, R"({"text":"a"})"),          // answered
      requestEnvelope("ui", "agent.openai.t1.x", R"({"text":"x"})"),
      requestEnvelope("ui", "agent.other.t1", R"({"text":"x"})"),
      requestEnvelope("ui", topic, "5"),
      requestEnvelope("ui", topic, R"("just text")"),
      requestEnvelope("ui", topic, R"({"text":5})"),
      requestEnvelope("ui", topic, R"({"text":"x"})", "agent.message"),
      R"({"TYPE":"agent.request","Source":"ui","topic":"agent.openai.t2","payload":{"Text":"b","model":"gpt-x"}})",
      "not json at all",
      "null",
      R"({"type":"agent.request","ts":"5","source":"ui","topic":"agent.openai.t1","payload":{"text":"x"}})",
      requestEnvelope("ui", topic, R"({"text":"error"})", "control.error"),
      requestEnvelope("openai", topic, R"({"text":"ack"})", "control.ack"),
      requestEnvelope("ui", "agent.openai.t3", R"({"text":"c"})"),
  };
  for (const auto& f : frames) ASSERT_TRUE(bus_.send(0, f));
  ASSERT_TRUE(bus_.send(0, requestEnvelope("ui", "agent.openai.t4", R"({"text":"binary"})"), true));
  ASSERT_TRUE(waitRequests(4));
  std::lock_guard lock(mu_);
  ASSERT_EQ(requests_.size(), 4u);
  EXPECT_EQ(requests_[0].thread, "t1");
  EXPECT_EQ(requests_[0].text, "a");
  EXPECT_EQ(requests_[1].thread, "t2");
  EXPECT_EQ(requests_[1].text, "b");
  EXPECT_EQ(requests_[1].model, "gpt-x");
  EXPECT_EQ(requests_[2].thread, "t3");
  EXPECT_EQ(requests_[3].text, "binary");
  EXPECT_NE(log_.text().find("openai: tradeloom: control.error: {\"text\":\"error\"}\n"), std::string::npos);
}

TEST_F(BusTest, ControlErrorPayloadIsLoggedAsReceived) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  bus_.send(0, R"({"type":"control.error","source":"bus","payload":  "bad  thing" })");
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: control.error: \"bad  thing\"\n"));
}

TEST_F(BusTest, RefusedUpgrades) {
  bus_.pushScript({409, std::nullopt});
  bus_.pushScript({500, std::nullopt});
  start();
  ASSERT_TRUE(bus_.waitFrames(2, 1));
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: connected"));
  std::string t = log_.text();
  EXPECT_NE(t.find("openai: tradeloom: REJECTED (409): dial refused for service \"openai\" \xe2\x80\x94 check for a "
                   "duplicate process or a misconfigured name; will keep retrying\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("openai: tradeloom: dial: websocket: bad handshake (409 Conflict) \xe2\x80\x94 reconnecting in 10ms\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("openai: tradeloom: dial: websocket: bad handshake (500 Internal Server Error) \xe2\x80\x94 "
                   "reconnecting in 20ms\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(log_.count("REJECTED"), 1u);
}

TEST_F(BusTest, FirstMessageMustBeAnAck) {
  bus_.pushScript({0, FakeBus::envelopeOfType("control.error")});
  bus_.pushScript({0, std::string("{not json")});
  start();
  ASSERT_TRUE(bus_.waitFrames(2, 1));
  std::string t = log_.text();
  EXPECT_NE(t.find("openai: tradeloom: expected control.ack, got type=\"control.error\" \xe2\x80\x94 reconnecting in "),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("openai: tradeloom: expected control.ack, got type=\"\" \xe2\x80\x94 reconnecting in "),
            std::string::npos)
      << t;
  EXPECT_TRUE(bus_.connection(0).frames.empty());  // no subscription on a failed handshake
}

TEST_F(BusTest, NoHandshakeReplyTimesOut) {
  bus_.pushScript({0, std::nullopt});
  start();
  ASSERT_TRUE(bus_.waitFrames(1, 1, 15s));
  EXPECT_NE(log_.text().find("openai: tradeloom: handshake: i/o timeout \xe2\x80\x94 reconnecting in 10ms\n"),
            std::string::npos)
      << log_.text();
}

TEST_F(BusTest, QueuedCommandsLeaveAfterTheSubscriptionInOrder) {
  for (int i = 0; i < 5; ++i) put(pub("a" + std::to_string(i)));
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 6));
  auto c0 = bus_.connection(0);
  EXPECT_EQ(c0.frames[0], R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idOf(c0.frames[i + 1]), "a" + std::to_string(i));
  EXPECT_EQ(c0.frames[1].find("\"topic\":\"changes"), c0.frames[1].find("\"topic\""));  // only the envelope's topic

  // The bus goes away and refuses for a while; commands put meanwhile wait.
  bus_.pushScript({503, std::nullopt});
  bus_.pushScript({503, std::nullopt});
  bus_.close(0, false);
  ASSERT_TRUE(bus_.waitConnections(2));
  for (int i = 0; i < 5; ++i) put(pub("b" + std::to_string(i)));
  ASSERT_TRUE(bus_.waitFrames(3, 6));
  auto c3 = bus_.connection(3);
  ASSERT_EQ(c3.frames.size(), 6u);
  EXPECT_EQ(c3.frames[0], R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idOf(c3.frames[i + 1]), "b" + std::to_string(i));
}

TEST_F(BusTest, CancelWhileServingEndsWithoutAReconnectLine) {
  start();
  ASSERT_TRUE(log_.waitFor("connected cid=cid-1"));
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(bus_.waitClosed(0));
  EXPECT_EQ(log_.count("reconnecting"), 0u) << log_.text();
  EXPECT_EQ(bus_.connections(), 1u);
}

TEST_F(BusTest, PingsAreAnsweredAndACloseEndsTheSession) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  ASSERT_TRUE(bus_.ping(0));
  EXPECT_TRUE(bus_.waitPongs(0, 1));
  ASSERT_TRUE(bus_.close(0, true));
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: read: websocket: close 1000 \xe2\x80\x94 reconnecting in 10ms\n"))
      << log_.text();
  EXPECT_TRUE(bus_.waitFrames(1, 1));
}

TEST_F(BusTest, HugeAndBrokenInput) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  std::string big(20 << 20, 'z');  // 20 MiB, beyond any default message limit
  ASSERT_TRUE(bus_.send(0, requestEnvelope("ui", "agent.openai.big", "{\"text\":\"" + big + "\"}")));
  ASSERT_TRUE(waitRequests(1));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requests_[0].text.size(), big.size());
  }
  // The server drops the connection in the middle: the session reconnects
  // and goes on sending.
  bus_.close(0, false);
  ASSERT_TRUE(bus_.waitFrames(1, 1));
  put(pub("after"));
  ASSERT_TRUE(bus_.waitFrames(1, 2)) << log_.text();
  EXPECT_EQ(idOf(bus_.connection(1).frames[1]), "after");
}

TEST_F(BusTest, AMessageOverTheLimitFailsTheConnection) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  std::string over(bus::ws::kMaxMessage + 1 - 64, 'z');
  ASSERT_TRUE(bus_.send(0, requestEnvelope("ui", "agent.openai.big", "{\"text\":\"" + over + "\"}")));
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: read: message over 64 MiB \xe2\x80\x94 reconnecting in 10ms\n", 60s))
      << log_.text();
  // The next connection serves as usual.
  ASSERT_TRUE(bus_.waitFrames(1, 1));
  ASSERT_TRUE(bus_.send(1, requestEnvelope("ui", "agent.openai.small", R"({"text":"hi"})")));
  ASSERT_TRUE(waitRequests(1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_[0].thread, "small");
}

TEST_F(BusTest, AFailedWriteIsSentFirstOnTheNextConnection) {
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  ASSERT_TRUE(bus_.pauseReading(0));
  const int n = 40;
  for (int i = 0; i < n; ++i) put(pub("w" + std::to_string(i), 1 << 20));
  ASSERT_TRUE(log_.waitFor("openai: tradeloom: write: i/o timeout\n", 20s)) << log_.text();
  ASSERT_TRUE(bus_.waitConnections(2));
  // Wait for everything still queued to arrive on the second connection.
  // (Each look copies what arrived, up to 40 MiB: not too often.)
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto c1 = bus_.connection(1);
    if (!c1.frames.empty() && idOf(c1.frames.back()) == "w" + std::to_string(n - 1)) break;
    std::this_thread::sleep_for(50ms);
  }
  auto c1 = bus_.connection(1);
  ASSERT_GE(c1.frames.size(), 2u);
  EXPECT_EQ(c1.frames[0], R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  int first = std::stoi(idOf(c1.frames[1]).substr(1));
  EXPECT_GT(first, 0);
  for (std::size_t i = 1; i < c1.frames.size(); ++i) {
    EXPECT_EQ(idOf(c1.frames[i]), "w" + std::to_string(first + static_cast<int>(i) - 1));
  }
  EXPECT_EQ(idOf(c1.frames.back()), "w" + std::to_string(n - 1)) << bus_.connections() << " connections\n" << log_.text();
}

TEST_F(BusTest, ARefusedConnectionReadsAsItAlwaysHas) {
  std::uint16_t port = 0;
  int listener = testing::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  ::close(listener);  // nobody listens there any more
  opts_.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  start();
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: dial: dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": connection refused \xe2\x80\x94 reconnecting in 10ms\n"))
      << log_.text();
}

TEST_F(BusTest, UnsupportedSchemeKeepsRetrying) {
  opts_.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/ws";
  start();
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: dial: malformed ws or wss URL \xe2\x80\x94 reconnecting in 20ms\n"));
  EXPECT_EQ(bus_.connections(), 0u);
}

TEST_F(BusTest, DialsThroughAProxyFromTheEnvironment) {
  testing::ConnectProxy proxy;
  testing::EnvVar hp("HTTP_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  testing::EnvVar lp("http_proxy", std::nullopt), np("NO_PROXY", std::nullopt), lnp("no_proxy", std::nullopt);
  opts_.url = "ws://bus.example.test:" + std::to_string(server_.port()) + "/ws";
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1));
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string authority = "bus.example.test:" + std::to_string(server_.port());
  EXPECT_TRUE(reqs[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << reqs[0];
  EXPECT_EQ(header(bus_.connection(0), "Host"), authority);
}

TEST_F(BusTest, ABadProxyAddressIsADialError) {
  // An escape that is not hexadecimal in the proxy's credentials: a dial
  // error like any other, logged without the password, and dialled again.
  testing::EnvVar hp("HTTP_PROXY", "http://user:%zz@127.0.0.1:3128");
  testing::EnvVar lp("http_proxy", std::nullopt), np("NO_PROXY", std::nullopt), lnp("no_proxy", std::nullopt);
  opts_.url = "ws://bus.example.test:" + std::to_string(server_.port()) + "/ws";
  start();
  const std::string line =
      "openai: tradeloom: dial: invalid proxy address http://user:***@127.0.0.1:3128 \xe2\x80\x94 reconnecting in ";
  ASSERT_TRUE(log_.waitFor(line)) << log_.text();
  auto dials = [&] {
    std::string text = log_.text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (dials() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(dials(), 2u);
  EXPECT_EQ(log_.text().find("%zz"), std::string::npos);
  EXPECT_EQ(bus_.connections(), 0u);
}

TEST_F(BusTest, WssSpeaksTlsFirst) {
  opts_.url = "wss://127.0.0.1:" + std::to_string(server_.port()) + "/ws";
  start();
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: dial: tls: ")) << log_.text();
  EXPECT_EQ(bus_.connections(), 0u);
}

// The upgrade request's fields, byte for byte and in their order.
TEST_F(BusTest, TheUpgradeRequestIsByteForByteTheSame) {
  std::uint16_t port = 0;
  int listener = testing::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  std::promise<std::string> seen;
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string request;
    char c;
    while (fd >= 0 && request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request.push_back(c);
    seen.set_value(request);
    if (fd >= 0) ::close(fd);
  });
  opts_.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws?x=1";
  opts_.apiKey = "key-123456";
  start();
  auto request = seen.get_future();
  ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
  std::string r = request.get();
  stop();
  peer.join();
  ::close(listener);
  auto keyAt = r.find("Sec-WebSocket-Key: ");
  ASSERT_NE(keyAt, std::string::npos) << r;
  std::string key = r.substr(keyAt + 19, 24);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  EXPECT_EQ(r, "GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + key +
                   "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer key-123456\r\nX-Service-Name: openai\r\n"
                   "X-Protocol-Version: 1.1\r\n\r\n");
}

// wss: a dial after the first resumes its TLS session, as the session's
// reconnects do (they share the TLS context).
TEST_F(BusTest, AWssReconnectResumesItsTlsSession) {
  sim::TlsFront front(server_.port());
  ASSERT_NE(front.port(), 0);
  testing::EnvVar trust("SSL_CERT_FILE", front.caFile());
  bus::ws::DialOptions options{"wss://127.0.0.1:" + std::to_string(front.port()) + "/ws", {}, 5000ms};
  std::shared_ptr<http::TlsContext> tls;
  std::vector<bool> resumed;
  auto dialOnce = [&]() -> Task<Result<bool>> {
    auto ws = co_await bus::ws::dial(Context::background(), options, tls);
    if (!ws) co_return Unexpected(ws.error());
    // TLS 1.3 gives its session tickets after the handshake: they come in
    // front of the first message.
    auto hello = co_await (*ws)->read(bus::ws::Clock::now() + 5s);
    if (!hello) co_return Unexpected(hello.error());
    bool r = (*ws)->resumed();
    co_await (*ws)->closeGracefully(bus::ws::Clock::now() + 2s);
    co_return r;
  };
  for (int i = 0; i < 3; ++i) {
    auto f = loop_.spawn(dialOnce());
    auto c = testing::LoopThread::get(f);
    ASSERT_TRUE(c) << c.error().text();
    resumed.push_back(*c);
  }
  loop_.call([&] { tls.reset(); });
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true}));
}

// An https proxy: TLS to the proxy, the CONNECT and its credentials inside
// it, then the WebSocket through the tunnel.
TEST_F(BusTest, DialsThroughAnHttpsProxy) {
  testing::ConnectProxy proxy;
  sim::TlsFront front(static_cast<std::uint16_t>(proxy.port()));
  testing::EnvVar trust("SSL_CERT_FILE", front.caFile());
  testing::EnvVar hp("HTTP_PROXY", "https://user:p%40ss@127.0.0.1:" + std::to_string(front.port()));
  testing::EnvVar lp("http_proxy", std::nullopt), np("NO_PROXY", std::nullopt), lnp("no_proxy", std::nullopt);
  opts_.url = "ws://bus.example.test:" + std::to_string(server_.port()) + "/ws";
  start();
  ASSERT_TRUE(bus_.waitFrames(0, 1)) << log_.text();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("CONNECT bus.example.test:" + std::to_string(server_.port()) + " HTTP/1.1\r\n"))
      << reqs[0];
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << reqs[0];
}

// The ws package's server as the bus closes cleanly in the middle of a
// burst of publications: every frame arrives once, in order, the rest of
// the burst on the next connection; none is lost behind the close.
class BusBurstTest : public BusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BusBurstTest, ACleanCloseInTheMiddleOfABurstLosesNothing) {
  sim::TestCert cert;
  ASSERT_TRUE(cert.ok());
  const bool tls = GetParam();
  testing::EnvVar trust("SSL_CERT_FILE", cert.caFile());
  testing::WsPeer peer(tls ? cert.certFile() : "", tls ? cert.keyFile() : "", {{"WS_HELLO", FakeBus::ackWithCid("c1")}});
  ASSERT_NE(peer.port(), 0) << "node with the ws package (tests/node) did not start";
  opts_.url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(peer.port()) + "/bus?closeAfter=300";
  start();
  constexpr int kFrames = 2000;
  auto putAll = [&]() -> Task<void> {
    Ctx bg = Context::background();
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(co_await queue_.put(pub("p" + std::to_string(i), 200), bg));
  };
  auto f = loop_.spawn(putAll());
  testing::LoopThread::get(f, 30s);
  auto pubs = peer.waitCount("pub ", kFrames, 30s);
  ASSERT_EQ(pubs.size(), static_cast<std::size_t>(kFrames)) << log_.text();
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(pubs[i], "pub p" + std::to_string(i));
  EXPECT_EQ(peer.waitFor("closed 1000"), "closed 1000 ");
  EXPECT_TRUE(log_.waitFor("openai: tradeloom: read: websocket: close 1000 \xe2\x80\x94 reconnecting")) << log_.text();
  for (const auto& l : peer.lines()) EXPECT_FALSE(l.starts_with("error")) << l;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BusBurstTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// A WebSocket peer that answers the upgrade, then pings without end and
// reads nothing more: the pongs pile up on the service's side until it
// drops the connection.
TEST_F(BusTest, APeerThatPingsAndReadsNothingIsDropped) {
  std::uint16_t port = 0;
  int listener = testing::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  std::atomic<std::size_t> sent{0};
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request.push_back(c);
    auto at = request.find("Sec-WebSocket-Key: ") + 19;
    std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    std::string pings;
    for (int i = 0; i < 512; ++i) pings += "\x89\x7d" + std::string(125, 'p');
    bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    // Up to 256 MiB, in case the service never gives up.
    while (ok && sent < (256u << 20)) {
      ssize_t n = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  opts_.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  start();
  EXPECT_TRUE(log_.waitFor("the peer reads nothing: over 1 MiB unsent")) << log_.text();
  stop();
  ::shutdown(listener, SHUT_RDWR);
  peer.join();
  ::close(listener);
  EXPECT_LT(sent, 256u << 20);
}

TEST(Proxy, FromTheEnvironment) {
  testing::EnvVar a("HTTP_PROXY", "http://hp:1"), b("HTTPS_PROXY", "http://sp:2"), c("NO_PROXY", std::nullopt),
      d("http_proxy", std::nullopt), e("https_proxy", std::nullopt), f("no_proxy", std::nullopt);
  EXPECT_EQ(bus::ws::proxyFor("ws", "bus.example.com", "80"), "http://hp:1");
  EXPECT_EQ(bus::ws::proxyFor("wss", "bus.example.com", "443"), "http://sp:2");
  EXPECT_EQ(bus::ws::proxyFor("ws", "127.0.0.1", "80"), "");  // loopback is always direct
  EXPECT_EQ(bus::ws::proxyFor("ws", "localhost", "80"), "");
  EXPECT_EQ(bus::ws::proxyFor("ws", "::1", "80"), "");
  struct Case {
    std::string noProxy, host, port;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", "80", true},      {"example.com", "bus.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},  {".example.com", "bus.example.com", "80", true},
      {".example.com", "example.com", "80", false},    {"*", "anything", "80", true},
      {"a.org, example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false}, {"", "example.com", "80", false},
      // Address ranges, IPv6 in brackets or not, a trailing dot on either
      // side, an entry without a host.
      {"10.0.0.0/8", "10.20.30.40", "443", true},      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/24", "192.168.1.77", "80", true},  {"192.168.1.0/24", "192.168.2.1", "80", false},
      {"0.0.0.0/0", "8.8.8.8", "80", true},            {"10.0.0.0/8", "ten.example.com", "80", false},
      {"10.0.0.0/33", "10.0.0.1", "80", false},        {"2001:db8::/32", "2001:db8:1::5", "443", true},
      {"2001:db8::/32", "2001:db9::5", "443", false},  {"[2001:db8::1]", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true}, {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"2001:db8::1", "2001:0db8:0::1", "443", true},  {"10.1.2.3", "10.1.2.3", "80", true},
      {"example.com.", "example.com", "80", true},     {"example.com", "bus.example.com.", "80", true},
      {":80", "example.com", "80", false},             {":80,example.org", "example.org", "80", true},
      {" , ,", "example.com", "80", false},
  };
  for (const auto& k : cases) {
    testing::EnvVar np("NO_PROXY", k.noProxy);
    EXPECT_EQ(bus::ws::proxyFor("ws", k.host, k.port).empty(), k.direct) << k.noProxy << " " << k.host;
  }
  testing::EnvVar lower("no_proxy", "example.com"), upperGone("NO_PROXY", std::nullopt);
  EXPECT_EQ(bus::ws::proxyFor("ws", "example.com", "80"), "");
}

TEST(OutboundQueue, PutWaitsWhileFullAndOrderHolds) {
  asio::io_context loop;
  bus::OutboundQueue q(loop.get_executor(), 3);
  auto bg = Context::background();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(testing::runTask(loop, q.put(pub(std::to_string(i)), bg)));
  // A fourth waits; a take makes room for it, and it goes in behind the rest.
  bool putDone = false;
  asio::co_spawn(loop, q.put(pub("3"), bg), [&](std::exception_ptr, bool ok) { putDone = ok; });
  loop.restart();
  loop.poll();
  EXPECT_FALSE(putDone);
  EXPECT_EQ(q.waiting(), 1u);
  std::vector<std::string> got;
  q.takeSome(got, 1);
  testing::runUntil(loop, [&] { return putDone; });
  q.takeSome(got, 10);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idOf(got[static_cast<std::size_t>(i)]), std::to_string(i));
  // A put bound to an ended context gives up, and its command is dropped.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(testing::runTask(loop, q.put(pub("x"), bg)));
  auto stopped = Context::withCancel(Context::background());
  bool gaveUp = false;
  asio::co_spawn(loop, q.put(pub("y"), stopped), [&](std::exception_ptr, bool ok) { gaveUp = !ok; });
  loop.restart();
  loop.poll();
  stopped->cancel();
  testing::runUntil(loop, [&] { return gaveUp; });
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(q.size(), 3u);
}

// A place reserved waits in the same line as puts, in order; filled, its
// frame goes where the place was; unused, the place goes to the next in line.
TEST(OutboundQueue, APlaceWaitsInLineAndIsGivenBackWhenUnused) {
  asio::io_context loop;
  bus::OutboundQueue q(loop.get_executor(), 2);
  auto bg = Context::background();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(testing::runTask(loop, q.put(pub(std::to_string(i)), bg)));
  std::optional<bus::OutboundQueue::Reservation> place;
  bool putDone = false;
  asio::co_spawn(loop, q.reserve(bg), [&](std::exception_ptr, std::optional<bus::OutboundQueue::Reservation> r) {
    if (r) place.emplace(std::move(*r));
  });
  asio::co_spawn(loop, q.put(pub("3"), bg), [&](std::exception_ptr, bool ok) { putDone = ok; });
  loop.restart();
  loop.poll();
  EXPECT_FALSE(place);
  EXPECT_EQ(q.waiting(), 2u);
  std::vector<std::string> got;
  q.takeSome(got, 1);  // room for the place, first in line
  testing::runUntil(loop, [&] { return place.has_value(); });
  EXPECT_FALSE(putDone);
  EXPECT_FALSE(q.hasRoom());
  place->fill(pub("2"));
  place.reset();
  q.takeSome(got, 1);
  testing::runUntil(loop, [&] { return putDone; });
  q.takeSome(got, 10);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idOf(got[static_cast<std::size_t>(i)]), std::to_string(i));

  // A place kept and not used is given back.
  auto unused = testing::runTask(loop, q.reserve(bg));
  ASSERT_TRUE(unused);
  EXPECT_TRUE(testing::runTask(loop, q.put(pub("4"), bg)));
  EXPECT_FALSE(q.hasRoom());
  unused.reset();
  EXPECT_TRUE(q.hasRoom());
}

TEST(OutboundQueue, ManyProducersOneDrainingConsumer) {
  // Producers wait on a small queue; a consumer drains it in runs the way
  // the writer does. Every command arrives, each producer's in order.
  asio::io_context loop;
  bus::OutboundQueue q(loop.get_executor(), 16);
  const int producers = 40, each = 50;
  auto bg = Context::background();
  auto produce = [&](int p) -> Task<void> {
    for (int i = 0; i < each; ++i) {
      std::string cmd = pub(std::to_string(p) + ":" + std::to_string(i));
      co_await q.put(std::move(cmd), bg);
    }
  };
  for (int p = 0; p < producers; ++p) asio::co_spawn(loop, produce(p), asio::detached);
  std::vector<int> next(producers, 0);
  int got = 0;
  Wakeup wake(loop.get_executor());
  q.setListener(&wake);
  auto consume = [&]() -> Task<void> {
    std::vector<std::string> run;
    while (got < producers * each) {
      run.clear();
      q.takeSome(run, 7);
      if (run.empty()) co_await wake.wait();
      for (const auto& frame : run) {
        const std::string id = idOf(frame);
        int p = std::stoi(id.substr(0, id.find(':')));
        int i = std::stoi(id.substr(id.find(':') + 1));
        EXPECT_EQ(i, next[static_cast<std::size_t>(p)]++);
        ++got;
      }
      co_await asio::post(loop, asio::use_awaitable);  // let producers run between runs
    }
  };
  testing::runTask(loop, consume());
  EXPECT_EQ(got, producers * each);
  q.setListener(nullptr);
}

}  // namespace
}  // namespace tl
