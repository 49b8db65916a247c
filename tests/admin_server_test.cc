// The admin endpoint over real loopback sockets: its answers, and the
// bounds that keep a large request or a slow client from holding it.
#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "admin/metrics.h"
#include "admin/routes.h"
#include "loop_util.h"
#include "raw_http.h"
#include "test_util.h"

namespace tl::admin {
namespace {

using testing::RawConnection;
using testing::statusOf;

TEST(AdminListen, Forms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: an error
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"localhost:0", "127.0.0.1", 0},
      {"[::1]:80", "::1", 80},
      {":9464", "", 9464},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:9x", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[127.0.0.1]:80", nullptr, 0},
      {"example.com:80", nullptr, 0},  // no name lookup
  };
  for (const auto& c : cases) {
    auto r = parseListen(c.text);
    if (!c.host) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), std::string("admin_listen \"") + c.text + "\": want HOST:PORT with a numeric host");
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = loop_.call([this] {
      return Server::create(loop_.executor(), "127.0.0.1:0", makeHandler([this] { return status_; }, metrics_));
    });
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    loop_.call([this] { server_->start(); });
    const std::string& address = server_->address();
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
  }
  void TearDown() override {
    loop_.call([this] { server_.reset(); });
    loop_.stop();
  }

  testing::LoopThread loop_;
  Metrics metrics_{"9.9.9"};
  HealthStatus status_;  // read on the loop; changed only between requests
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(AdminServerTest, HealthReadinessMetricsAndNothingElse) {
  auto healthz = testing::httpGet(port_, "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_NE(healthz.head.find("Content-Type: application/json\r\n"), std::string::npos) << healthz.head;
  EXPECT_EQ(healthz.body,
            R"({"status":"starting","bootstrap_done":false,"bus":{"connected":false,"cid":"","seconds_since_connect":null},)"
            R"("turns":{"running":0,"waiting":0},"queue":{"depth":0,"waiting_producers":0}})"
            "\n");
  EXPECT_EQ(testing::httpGet(port_, "/readyz").status, 503);

  loop_.call([this] { status_ = HealthStatus{true, false, "c-1", 2.0004, 1, 2, 3, 4}; });
  auto down = testing::httpGet(port_, "/readyz?verbose=1");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body,
            R"({"status":"bus_down","bootstrap_done":true,"bus":{"connected":false,"cid":"c-1","seconds_since_connect":2},)"
            R"("turns":{"running":1,"waiting":2},"queue":{"depth":3,"waiting_producers":4}})"
            "\n");
  loop_.call([this] { status_.busConnected = true; });
  auto ready = testing::httpGet(port_, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(ready.body.starts_with(R"({"status":"ready",)")) << ready.body;
  // A stop under way: alive, no longer ready.
  loop_.call([this] { status_.stopping = true; });
  auto stopping = testing::httpGet(port_, "/readyz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_TRUE(stopping.body.starts_with(R"({"status":"stopping",)")) << stopping.body;
  EXPECT_EQ(testing::httpGet(port_, "/healthz").status, 200);
  loop_.call([this] { status_.stopping = false; });

  auto metrics = testing::httpGet(port_, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ntradeloom_openai_build_info{version=\"9.9.9\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ntradeloom_openai_outbound_queue_depth 3\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ntradeloom_openai_bus_connected 1\n"), std::string::npos);

  for (const char* target : {"/", "/metrics/", "/healthz/x", "/admin"}) {
    auto r = testing::httpGet(port_, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << target;
  }
  RawConnection post(port_);
  ASSERT_TRUE(post.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  std::string head, body;
  ASSERT_TRUE(post.readResponse(head, body));
  EXPECT_EQ(statusOf(head), 404);
}

TEST_F(AdminServerTest, KeepAliveServesRequestsInTurn) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head, body;
  ASSERT_TRUE(c.readResponse(head, body));
  EXPECT_EQ(statusOf(head), 200);
  ASSERT_TRUE(c.readResponse(head, body));
  EXPECT_EQ(statusOf(head), 503);
  ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.readResponse(head, body));
  EXPECT_EQ(statusOf(head), 404);
  std::string rest;
  EXPECT_TRUE(c.readToClose(rest));
  EXPECT_EQ(rest, "");
}

TEST_F(AdminServerTest, OversizedOrMalformedRequestsAreAnsweredAndClosed) {
  RawConnection big(port_);
  ASSERT_TRUE(big.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9 << 10, 'a') + "\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(big.readToClose(answer));
  EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 100);

  RawConnection longLine(port_);
  ASSERT_TRUE(longLine.send("GET /" + std::string(9 << 10, 'a') + " HTTP/1.1\r\n"));
  answer.clear();
  EXPECT_TRUE(longLine.readToClose(answer));
  EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 100);

  RawConnection garbage(port_);
  ASSERT_TRUE(garbage.send("HELLO\r\n\r\n"));
  answer.clear();
  EXPECT_TRUE(garbage.readToClose(answer));
  EXPECT_EQ(statusOf(answer), 400) << answer;

  RawConnection withBody(port_);
  ASSERT_TRUE(withBody.send("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  answer.clear();
  EXPECT_TRUE(withBody.readToClose(answer));
  EXPECT_EQ(statusOf(answer), 400) << answer;
}

TEST_F(AdminServerTest, SlowClientsHoldOnlyTheirOwnConnections) {
  // Clients that send half a request and wait take every slot but one...
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i + 1 < Server::kMaxConnections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\nHost:"));
  }
  // ...and the last is still served, keeping its connection.
  RawConnection last(port_);
  ASSERT_TRUE(last.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head, body;
  ASSERT_TRUE(last.readResponse(head, body));
  EXPECT_EQ(statusOf(head), 200);

  // Over the limit, a connection is closed at once, unanswered.
  RawConnection over(port_);
  ASSERT_TRUE(over.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(over.readToClose(answer));
  EXPECT_EQ(answer, "");

  // Once the slow ones go, new connections are served again.
  slow.clear();
  EXPECT_TRUE(testing::pollUntil(std::chrono::seconds(10), std::chrono::milliseconds(5),
                                 [&] { return testing::httpGet(port_, "/healthz").status == 200; }));
}

TEST(AdminServer, ListenErrors) {
  testing::LoopThread loop;
  Metrics metrics("0");
  auto handler = makeHandler([] { return HealthStatus{}; }, metrics);
  auto first = loop.call([&] { return Server::create(loop.executor(), "127.0.0.1:0", handler); });
  ASSERT_TRUE(first);
  std::string taken = (*first)->address();
  auto second = loop.call([&] { return Server::create(loop.executor(), taken, handler); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen " + taken + ": Address already in use");
  auto bad = loop.call([&] { return Server::create(loop.executor(), "nowhere", handler); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "admin_listen \"nowhere\": want HOST:PORT with a numeric host");
  loop.call([&] { first->reset(); });
}

}  // namespace
}  // namespace tl::admin
