// The bus's WebSocket client against a real peer: the `ws` package's
// server, over plain TCP and over TLS.
#include <gtest/gtest.h>

#include <string>

#include "bus/websocket.h"
#include "loop_util.h"
#include "sim/test_cert.h"
#include "http_env.h"
#include "test_util.h"
#include "ws_peer.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using bus::ws::Clock;

class WsInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert_.ok());
    ASSERT_NE(peer_.port(), 0) << "node with the ws package (tests/node) did not start";
  }
  void TearDown() override { loop_.stop(); }

  std::string url(const std::string& path) const {
    return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
  bool tls() const { return GetParam(); }

  // Runs body on the loop with a connection to path.
  template <class F>
  void withConnection(const std::string& path, F body) {
    auto task = [&]() -> Task<void> {
      bus::ws::DialOptions options{url(path), {}, 10000ms};
      auto ws = co_await bus::ws::dial(Context::background(), options);
      if (!ws) {
        ADD_FAILURE() << path << ": " << ws.error().text();
        co_return;
      }
      co_await body(**ws);
    };
    auto f = loop_.spawn(task());
    testing::LoopThread::get(f, 60s);
  }

  sim::TestCert cert_;
  testing::EnvVar trust_{"SSL_CERT_FILE", cert_.caFile()};
  testing::WsPeer peer_{GetParam() ? cert_.certFile() : "", GetParam() ? cert_.keyFile() : ""};
  testing::LoopThread loop_;
};

TEST_P(WsInterop, LargeAndFragmentedMessagesAndPings) {
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  withConnection("/echo", [&](bus::ws::WebSocket& ws) -> Task<void> {
    auto w = co_await ws.write(big, 20s);
    EXPECT_TRUE(w) << w.error().text();
    auto back = co_await ws.read(Clock::now() + 20s);
    EXPECT_TRUE(back && *back == big) << (back ? "a different message" : back.error().text());
    EXPECT_TRUE(co_await ws.write("small"));
    back = co_await ws.read(Clock::now() + 10s);
    EXPECT_EQ(back.value_or("?"), "small");
  });
  // Three fragments with a ping between them: the message whole, and the
  // pong answered with the ping's payload.
  withConnection("/fragments", [&](bus::ws::WebSocket& ws) -> Task<void> {
    auto m = co_await ws.read(Clock::now() + 10s);
    EXPECT_EQ(m.value_or(m.error().text()), "hello");
    m = co_await ws.read(Clock::now() + 10s);
    EXPECT_EQ(m.value_or(m.error().text()), "pong seen p");
  });
}

TEST_P(WsInterop, CloseCodesBothWays) {
  // The server closes: the read says its code and reason, and the server
  // gets the same back.
  withConnection("/close/4001/bye", [&](bus::ws::WebSocket& ws) -> Task<void> {
    EXPECT_TRUE(co_await ws.write("x"));
    auto r = co_await ws.read(Clock::now() + 10s);
    EXPECT_EQ(r ? "a message" : r.error().text(), "websocket: close 4001: bye");
  });
  EXPECT_EQ(peer_.waitFor("closed 4001"), "closed 4001 bye");
  // We close: "going away", answered.
  withConnection("/echo", [&](bus::ws::WebSocket& ws) -> Task<void> {
    co_await ws.closeGracefully(Clock::now() + 10s);
    auto r = co_await ws.read();
    EXPECT_FALSE(r);
  });
  EXPECT_EQ(peer_.waitFor("closed 1001"), "closed 1001 ");
  for (const auto& l : peer_.lines()) EXPECT_FALSE(l.starts_with("error")) << l;
}

// A server that never answers our close frame: the connection ends at the
// close's deadline all the same.
TEST_P(WsInterop, AServerThatNeverAnswersTheCloseIsLeftAtTheDeadline) {
  withConnection("/silent", [&](bus::ws::WebSocket& ws) -> Task<void> {
    co_await ws.closeGracefully(Clock::now() + 300ms);
    auto r = co_await ws.write("late");
    EXPECT_EQ(r ? "written" : r.error().text(), "use of closed network connection");
  });
  EXPECT_FALSE(peer_.waitFor("silent got").empty());  // our close frame
  EXPECT_FALSE(peer_.waitFor("silent closed").empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsInterop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

}  // namespace
}  // namespace tl
