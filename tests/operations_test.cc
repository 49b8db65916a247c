// The operators' side of the service as a process: the admin endpoint
// (readiness as the bus comes and goes, metrics after a turn, checked by
// promtool) and the service manager's notifications over a NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <regex>

#include "raw_http.h"
#include "service_fixture.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::Endpoint;
using sim::FakeBus;
using sim::FakeModel;
using sim::RestReply;
using testing::httpGet;
using testing::ServiceTest;

// The value of one sample line ("name{labels} value"), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The leading line feed ties the match to the start of a line and the trailing space to the end
  // of the series. "x_total" therefore matches neither "my_x_total" nor "x_total{...}", and the
  // series must not stand on the very first line of the text.
  std::string key = "\n" + series + " ";
  auto at = text.find(key);
  if (at == std::string::npos) return -1;
  // The search key ends just before the value, so strtod starts there and stops by itself at the
  // end of the line.
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

class AdminTest : public testing::ServiceTest {
 protected:
  // The order of the two settings matters: the indented one continues the mapping that the
  // fixture's text leaves open, and the unindented one closes it. Port 0 lets the kernel choose a
  // free port, which is why adminPort() has to read it back.
  AdminTest() { extraConfig_ = "  include_usage: true\nadmin_listen: 127.0.0.1:0\n"; }

  // The admin port, from the service's log line.
  std::uint16_t adminPort() {
    if (!proc_->waitErr("openai: admin: listening on 127.0.0.1:")) return 0;
    std::smatch m;
    std::string err = proc_->err();
    // The pattern wants the line feed after the digits, so a log line that has only partly arrived
    // gives 0 instead of a shortened port number.
    if (!std::regex_search(err, m, std::regex("admin: listening on 127\\.0\\.0\\.1:([0-9]+)\n"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
};

TEST_F(AdminTest, ReadinessFollowsTheBusAndMetricsShowATurn) {
  platform_.rest().set(Endpoint::AgentTools,
                       RestReply::json(R"([{"name":"list_routes","description":"Routes","input_schema":{"type":"object"}}])"));
  // The first connection never acknowledges: the service is bootstrapped
  // but not connected until that connection goes.
  platform_.bus().pushScript(FakeBus::Script{0, std::nullopt});
  // The turn takes two model requests: the first answer calls the tool, the second gives the text.
  // Both end with a usage chunk, which is why the token counters below are twice one chunk's
  // numbers.
  model_.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "list_routes", "{}"),
                                         FakeModel::finishChunk("tool_calls"), FakeModel::usageChunk()}));
  model_.push(FakeModel::Answer::chunks(
      {FakeModel::textChunk("Done."), FakeModel::finishChunk("stop"), FakeModel::usageChunk()}));
  start(false);
  std::uint16_t port = adminPort();
  ASSERT_NE(port, 0) << proc_->err();

  // Both waits come before the probe, since the expected body says that the bootstrap is done
  // while the bus is still down.
  ASSERT_TRUE(platform_.bus().waitOpen(0)) << proc_->err();
  ASSERT_TRUE(proc_->waitErr("openai: bootstrap: 1 tools")) << proc_->err();
  auto down = httpGet(port, "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with(R"({"status":"bus_down","bootstrap_done":true,"bus":{"connected":false,)"))
      << down.body;
  EXPECT_EQ(httpGet(port, "/healthz").status, 200);

  // Closing connection 0 makes the service dial again. From here on the connection index is 1,
  // also in the calls for the request and its labels.
  ASSERT_TRUE(platform_.bus().close(0, false));
  ASSERT_TRUE(platform_.bus().waitFrames(1, 1)) << proc_->err();  // subscribed on the second connection
  testing::HttpAnswer ready;
  // The fake bus can see the subscription before the service reports itself ready, so the answer
  // is polled. The last one is kept for the check of its body.
  EXPECT_TRUE(testing::pollUntil(10s, 5ms, [&] { return (ready = httpGet(port, "/readyz")).status == 200; }));
  EXPECT_NE(ready.body.find(R"("bus":{"connected":true,"cid":"cid-2",)"), std::string::npos) << ready.body;

  request("t1", "routes?", "", 1);
  // Seven is the number of labels listed below, from "thinking" to "end"; the published-commands
  // counter must show the same number.
  ASSERT_TRUE(waitPublished(7, 1)) << proc_->err();
  EXPECT_EQ(labels(1), (std::vector<std::string>{"thinking", "user:routes?", "notice:list_routes",
                                                 "tool_call:list_routes", "delta:Done.", "assistant:Done.", "end"}));
  // The turn is counted once its task has returned, just after "end".
  std::string metrics;
  EXPECT_TRUE(testing::pollUntil(10s, 5ms, [&] {
    metrics = httpGet(port, "/metrics").body;
    // An absent series reads as -1, so the poll also goes on while the counter has not appeared
    // yet.
    return sample(metrics, "tradeloom_openai_turns_ended_total{outcome=\"end\"}") == 1;
  })) << metrics;

  // The first answer has no text, so two requests give just one fragment and one time to first
  // fragment. The connection that was never acknowledged counts as a reconnect caused by the
  // handshake, not as a connect.
  const std::pair<const char*, double> want[] = {
      {"tradeloom_openai_turns_started_total", 1},
      {"tradeloom_openai_turns_ended_total{outcome=\"error\"}", 0},
      {"tradeloom_openai_turns_running", 0},
      {"tradeloom_openai_text_fragments_total", 1},
      {"tradeloom_openai_model_requests_total{status=\"200\"}", 2},
      {"tradeloom_openai_model_stream_duration_seconds_count", 2},
      {"tradeloom_openai_model_time_to_first_fragment_seconds_count", 1},
      {"tradeloom_openai_model_prompt_tokens_total{model=\"gpt-4.1\"}", 2 * 812},
      {"tradeloom_openai_model_completion_tokens_total{model=\"gpt-4.1\"}", 2 * 24},
      {"tradeloom_openai_tool_calls_total{outcome=\"ok\",tool=\"list_routes\"}", 1},
      {"tradeloom_openai_tool_call_duration_seconds_count{tool=\"list_routes\"}", 1},
      {"tradeloom_openai_bus_connected", 1},
      {"tradeloom_openai_bus_connects_total", 1},
      {"tradeloom_openai_bus_reconnects_total{cause=\"handshake\"}", 1},
      {"tradeloom_openai_bus_commands_published_total", 7},
      {"tradeloom_openai_outbound_queue_depth", 0},
  };
  // An expected 0 still proves that the series is there, because sample() gives -1 for a missing
  // one.
  for (const auto& [series, value] : want) EXPECT_EQ(sample(metrics, series), value) << series;
  // Byte counts depend on header and message sizes, so they are only required to be above zero.
  for (const char* peer : {"bus", "platform", "model"}) {
    std::string p = std::string("{peer=\"") + peer + "\"}";
    EXPECT_GT(sample(metrics, "tradeloom_openai_peer_received_bytes_total" + p), 0) << peer;
    EXPECT_GT(sample(metrics, "tradeloom_openai_peer_sent_bytes_total" + p), 0) << peer;
  }

  // The request asked for the usage chunk.
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].body.ends_with(R"("stream":true,"stream_options":{"include_usage":true}})")) << reqs[0].body;

  // Prometheus' own checker accepts the text, lint included.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing (scripts/setup installs it)";
  std::string file = dir_.file("metrics.txt", metrics);
  auto checked = testing::runProcess({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The output must be empty as well, so a remark from the checker fails the test whatever its
  // exit status.
  EXPECT_EQ(checked.out + checked.err, "");
}

// A stop with a grace drains: it stops being ready, turns new requests
// away as "restarting", lets the turn under way finish, then ends.
TEST_F(AdminTest, ADrainLetsTurnsFinishAndTurnsNewRequestsAway) {
  extraConfig_ += "stop_grace_ms: 20000\n";
  // The fixture has already been set up when the test body starts, so it is set up again for the
  // added setting to reach the configuration.
  SetUp();
  std::vector<std::string> chunks;
  for (const char* piece : {"one ", "two ", "three ", "four"}) chunks.push_back(FakeModel::textChunk(piece));
  chunks.push_back(FakeModel::finishChunk("stop"));
  // Five chunks 150 ms apart keep the turn running for over half a second, time enough for the
  // signal, the probe and the second request.
  model_.push(FakeModel::Answer::chunks(chunks).spaced(150ms));
  start();
  std::uint16_t port = adminPort();
  ASSERT_NE(port, 0) << proc_->err();
  request("t1", "count");
  // The first change of t1 proves that its turn has begun. An earlier signal could find no turn to
  // drain.
  ASSERT_TRUE(testing::pollUntil(10s, 2ms, [&] { return !changesOf("t1").empty(); })) << proc_->err();
  proc_->signal(SIGTERM);
  ASSERT_TRUE(proc_->waitErr("openai: draining: 1 turns under way, up to 20000ms\n")) << proc_->err();
  auto ready = httpGet(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_TRUE(ready.body.starts_with(R"({"status":"stopping",)")) << ready.body;

  request("t2", "late");
  ASSERT_TRUE(testing::pollUntil(10s, 2ms, [&] { return !changesOf("t2").empty(); })) << proc_->err();
  EXPECT_EQ(changesOf("t2"), std::vector<std::string>{"error:openai: the service is restarting"});
  EXPECT_TRUE(proc_->waitErr("openai: turn t2: openai: the service is restarting\n"));

  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // All four pieces and the "end" must be there, although most of them are sent after the signal.
  EXPECT_EQ(changesOf("t1"),
            (std::vector<std::string>{"delta:one ", "delta:two ", "delta:three ", "delta:four", "end"}));
  EXPECT_TRUE(proc_->err().ends_with(" openai: stopped\n")) << proc_->err();
  // One request in all: "late" was refused without asking the model.
  EXPECT_EQ(model_.requestCount(), 1u);
}

// A drain ends early on a second signal, or when its grace runs out: the
// turns still under way are told the service is stopping.
TEST_F(ServiceTest, ADrainCutShortBySecondSignalOrItsGrace) {
  struct Case {
    std::string grace;
    bool secondSignal;
  };
  // The first case can pass only through the second signal, as its grace of 20 s is longer than
  // the 10 s allowed for the exit. The second has no other signal, so its 300 ms must run out.
  const Case cases[] = {{"20000", true}, {"300", false}};
  // The fakes keep counting over both rounds: round i uses bus connection i and brings the model
  // to i + 1 requests.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.grace);
    extraConfig_ = "stop_grace_ms: " + c.grace + "\n";
    SetUp();
    // A silent model keeps the turn from ending by itself, so only the stop can end it.
    model_.push(FakeModel::Answer::silence());
    start(false);
    // The first frame shows that the service has subscribed; a request sent earlier could be
    // missed.
    ASSERT_TRUE(platform_.bus().waitFrames(i, 1)) << proc_->err();
    request("t1", "wait", "", i);
    ASSERT_TRUE(model_.waitRequests(i + 1)) << proc_->err();
    proc_->signal(SIGTERM);
    ASSERT_TRUE(proc_->waitErr("openai: draining: 1 turns under way, up to " + c.grace + "ms\n")) << proc_->err();
    if (c.secondSignal) proc_->signal(SIGINT);
    auto status = proc_->waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(changesOf("t1", i), std::vector<std::string>{"error:openai: the service is stopping"});
    EXPECT_TRUE(proc_->err().ends_with(" openai: stopped\n")) << proc_->err();
  }
}

TEST_F(AdminTest, AnAddressItCannotTakeEndsTheProcess) {
  // This replaces the fixture's configuration file before the start. The address has neither a
  // port nor a numeric host.
  config_ = dir_.file("bad.yml", "tradeloom_ws_url: " + platform_.wsUrl() + "\nadmin_listen: localhost\n");
  start(false);
  EXPECT_EQ(proc_->waitExit(10s), 1);
  EXPECT_NE(proc_->err().find("openai: admin: admin_listen \"localhost\": want HOST:PORT with a numeric host\n"),
            std::string::npos)
      << proc_->err();
  // No REST request was made, so the address is refused before the bootstrap begins.
  EXPECT_EQ(platform_.rest().requests().size(), 0u);
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the structure starts zeroed, so the path
    // stays zero-terminated.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The receive time-out bounds each call of next(), so a silent service cannot hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next message; empty after the time-out.
  std::string next() {
    char buf[4096];
    // One recv takes exactly one datagram, so messages do not run together.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

class NotifyTest : public testing::ServiceTest {};

TEST_F(NotifyTest, TellsTheServiceManagerReadyWatchdogAndStopping) {
  std::string path = (dir_.path() / "notify").string();
  // The socket must be bound before the service starts, or its first messages would have no
  // receiver.
  NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());
  extraEnv_ = {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "100000"}};
  start();
  // Watchdog pings begin at once; readiness comes after the bootstrap.
  std::vector<std::string> seen;
  int pings = 0;
  bool ready = false;
  // The loop accepts pings and readiness in either order and ends after one READY and two pings.
  while (!(ready && pings >= 2)) {
    std::string m = manager.next();
    ASSERT_FALSE(m.empty()) << "no message within 10 s; seen so far: " << ::testing::PrintToString(seen);
    seen.push_back(m);
    if (m == "WATCHDOG=1") ++pings;
    if (m.starts_with("READY=1\nSTATUS=")) ready = true;
  }
  proc_->signal(SIGTERM);
  std::string m;
  // Pings sent before the stop may still be queued, so they are skipped. A time-out gives an empty
  // string, which ends the loop and fails the comparison below.
  while ((m = manager.next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(m, "STOPPING=1");
  EXPECT_EQ(proc_->waitExit(10s), 0) << proc_->err();
}

}  // namespace
}  // namespace tl
