// The whole service as a process against the fake platform (bus and REST on
// one port) and the fake model service (reached through OPENAI_BASE_URL).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "http/http_client.h"
#include "http/url.h"
#include "service_fixture.h"
#include "sim/tls_front.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::Endpoint;
using sim::FakeBus;
using sim::FakeModel;
using sim::RestReply;

const std::string kEm = "\xe2\x80\x94";

using testing::kBin;
using testing::label;
using testing::Published;
using testing::ServiceTest;

// Pins the exact bytes of one text-only turn in three places: the bus frames, the model request
// and the REST calls. The frame comparison is by equality, so the field order, the escaping and
// the durable and ttl values are all part of the contract. A change to the serialiser shows up
// here first.
TEST_F(ServiceTest, APlainStreamedAnswer) {
  model_.push(FakeModel::Answer::chunks({FakeModel::roleChunk(), FakeModel::textChunk("Hello"),
                                         FakeModel::textChunk(" <world>"), FakeModel::finishChunk("stop"),
                                         FakeModel::usageChunk()}));
  start();
  // The 40 bytes are the length of the default prompt, "You are the Tradeloom trading assistant.",
  // which comes back as the system message in the request body below. With no tools in the
  // catalog, that body has no "tools" key at all.
  EXPECT_TRUE(proc_->waitErr("openai: bootstrap: 0 tools, system prompt 40 bytes\n"));
  request("t1", "hi");
  // Six publications make up the turn: the thinking notice, the user message, two text deltas, the
  // assistant message and the end change.
  ASSERT_TRUE(waitPublished(6)) << proc_->err();
  auto p = published();
  ASSERT_EQ(p.size(), 6u);
  const std::string head = R"({"cmd":"pub","body":{"id":"ID","type":")";
  EXPECT_EQ(p[0].frame, head + R"(changes","version":"1.1","ts":TS,"source":"openai",)"
                               R"("topic":"agent.openai.t1.thinking","payload":{"data":null}}})");
  EXPECT_EQ(p[1].frame, head + R"(agent.message","version":"1.1","ts":TS,"source":"openai","topic":"agent.t1",)"
                               R"("durable":true,"ttl":2592000,"persistent_meta":{"role":"user","thread_id":"t1"},)"
                               R"("payload":{"role":"user","text":"hi"}}})");
  EXPECT_EQ(p[2].frame, head + R"(changes","version":"1.1","ts":TS,"source":"openai",)"
                               R"("topic":"changes.service.openai.t1","payload":{"data":{"type":"text_delta","text":"Hello"}}}})");
  EXPECT_EQ(p[3].data, R"({"type":"text_delta","text":" \u003cworld\u003e"})");
  EXPECT_EQ(p[4].frame, head + R"(agent.message","version":"1.1","ts":TS,"source":"openai","topic":"agent.t1",)"
                               R"("durable":true,"ttl":2592000,"persistent_meta":{"role":"assistant","thread_id":"t1"},)"
                               R"("payload":{"role":"assistant","text":"Hello \u003cworld\u003e"}}})");
  EXPECT_EQ(p[5].frame, head + R"(changes","version":"1.1","ts":TS,"source":"openai",)"
                               R"("topic":"changes.service.openai.t1","payload":{"data":{"type":"end"}}}})");

  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"You are the Tradeloom trading assistant.","role":"system"},)"
                          R"({"content":"hi","role":"user"}],"model":"gpt-4.1","max_completion_tokens":4096,"stream":true})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");

  // The first two REST requests belong to the bootstrap, which fetches the providers and then the
  // tools. The turn's own calls start at index 2: the thread is touched before its history is
  // read, and both come before the model is asked.
  auto rest = platform_.rest().requests();
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest[2].http.method + " " + rest[2].http.target, "POST /threads/t1/touch");
  EXPECT_EQ(rest[3].http.method + " " + rest[3].http.target, "GET /threads/t1/messages");
}

// One turn of two model rounds. The first answer holds text and two tool calls, one of which
// fails. The failure does not end the turn: its error text goes back to the model as the tool's
// result, and the second answer closes the turn.
TEST_F(ServiceTest, ToolRoundsAndAFailingTool) {
  platform_.rest().set(Endpoint::AgentTools,
                       RestReply::json(R"([{"name":"list_routes","description":"Routes","input_schema":{"type":"object"}}])"));
  // get_status is not in the catalog set above, so the model is never offered it, yet the call is
  // still run and reaches GET /status, where it gets this 503.
  platform_.rest().set(Endpoint::Status, RestReply::code(503));
  // The arguments of a call come in pieces that are joined by the call's index. Index 0 gets ""
  // and then "{}". Index 1 gets {"x": and then 1}, which makes {"x":1}. The id and the name come
  // only with the first piece.
  model_.push(FakeModel::Answer::chunks(
      {FakeModel::textChunk("Let me check."), FakeModel::toolCallChunk(0, "call_A", "list_routes", ""),
       FakeModel::toolCallChunk(0, "", "", "{}"), FakeModel::toolCallChunk(1, "call_B", "get_status", "{\"x\":"),
       FakeModel::toolCallChunk(1, "", "", "1}"), FakeModel::finishChunk("tool_calls")}));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("Done."), FakeModel::finishChunk("stop")}));
  start();
  request("t2", "routes?");
  ASSERT_TRUE(waitPublished(11)) << proc_->err();
  // The text before the calls is published as an assistant message of its own, ahead of the tools.
  // Each call then gives a notice and a record, in call order, and the "!" in a label marks a
  // record that carries an error.
  EXPECT_EQ(labels(), (std::vector<std::string>{"thinking", "user:routes?", "delta:Let me check.",
                                                "assistant:Let me check.", "notice:list_routes", "tool_call:list_routes",
                                                "notice:get_status", "tool_call:get_status!", "delta:Done.",
                                                "assistant:Done.", "end"}));
  auto p = published();
  EXPECT_NE(p[5].frame.find(R"("payload":{"tool_name":"list_routes","tool_use_id":"call_A","input":{},"output":"[]"}})"),
            std::string::npos)
      << p[5].frame;
  EXPECT_NE(p[7].frame.find(R"("payload":{"tool_name":"get_status","tool_use_id":"call_B","input":{"x":1},)"
                            R"("output":"GET /status: status 503","error":"GET /status: status 503"}})"),
            std::string::npos)
      << p[7].frame;

  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("tools":[{"function":{"name":"list_routes","description":"Routes",)"
                              R"("parameters":{"type":"object"}},"type":"function"}])"),
            std::string::npos);
  // The second request repeats the first round as one assistant message holding the text and both
  // calls, followed by one tool message for each call in the same order. The tool_call_id ties
  // each result to its call, so the ids must come through unchanged.
  EXPECT_NE(reqs[1].body.find(
                R"({"content":"routes?","role":"user"},{"content":"Let me check.","tool_calls":[)"
                R"({"id":"call_A","function":{"arguments":"{}","name":"list_routes"},"type":"function"},)"
                R"({"id":"call_B","function":{"arguments":"{\"x\":1}","name":"get_status"},"type":"function"}],)"
                R"("role":"assistant"},{"content":"[]","tool_call_id":"call_A","role":"tool"},)"
                R"({"content":"GET /status: status 503","tool_call_id":"call_B","role":"tool"}])"),
            std::string::npos)
      << reqs[1].body;
}

// A result over the limit is replaced by a message and not cut short, so the model sees the true
// size and never half a JSON document.
TEST_F(ServiceTest, AToolAnswerOverTheBoundTellsTheModelHowLargeItWas) {
  extraConfig_ = "tool_output_max_bytes: 1000\n";
  // The framework has already run SetUp once when the body starts, so it is called again to take
  // in extraConfig_. This comes before the fakes are given their answers and before start().
  // Settings in extraEnv_ alone need no second call.
  SetUp();
  std::string big = "[";
  // Each item is 27 bytes, and with its comma or the opening bracket it adds 28. The loop stops
  // after 179 items at 5012 bytes, and the closing bracket makes 5013, the number the message must
  // name.
  for (int i = 0; big.size() < 5000; ++i) big += (i ? "," : "") + std::string(R"({"symbol":"EURUSD","qty":1})");
  big += "]";
  platform_.rest().set(Endpoint::Positions, RestReply::json(big));
  model_.push(FakeModel::Answer::chunks(
      {FakeModel::toolCallChunk(0, "c1", "get_positions", "{}"), FakeModel::finishChunk("tool_calls")}));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("Too many."), FakeModel::finishChunk("stop")}));
  start();
  request("t1", "positions");
  // Seven and not eight publications: the first answer has no text, so no assistant message is
  // published for that round.
  ASSERT_TRUE(waitPublished(7)) << proc_->err();
  EXPECT_EQ(labels(), (std::vector<std::string>{"thinking", "user:positions", "notice:get_positions",
                                                "tool_call:get_positions!", "delta:Too many.", "assistant:Too many.",
                                                "end"}));
  const std::string why = fmt::format(
      "output of {} bytes is over the limit of 1000 bytes for a tool result; ask for less", big.size());
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"({"content":")" + why + R"(","tool_call_id":"c1","role":"tool"})"), std::string::npos)
      << reqs[1].body;
}

// The cap on rounds keeps a model that always asks for another tool from holding its thread for
// good. After the 25th round the turn ends with an error, and no 26th request is made.
TEST_F(ServiceTest, TwentyFiveRoundsWithoutAnAnswer) {
  for (int i = 0; i < 25; ++i) {
    model_.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "call_" + std::to_string(i), "get_status", "{}"),
                                           FakeModel::finishChunk("tool_calls")}));
  }
  start();
  request("t3", "loop");
  const std::string why = "openai: exceeded 25 tool-use rounds without a final answer";
  ASSERT_TRUE(proc_->waitErr("openai: turn t3: " + why + "\n", 30s)) << proc_->err();
  // The thinking notice and the user message make 2, each round adds a notice and a tool record,
  // and the error is the last one: 2 + 50 + 1 = 53.
  ASSERT_TRUE(waitPublished(2 + 25 * 2 + 1));
  auto l = labels();
  EXPECT_EQ(l.back(), "error:" + why);
  EXPECT_EQ(std::count(l.begin(), l.end(), "tool_call:get_status"), 25);
  // The error change takes the place of the end change. A turn publishes one or the other, so a
  // reader waiting for a turn to finish must accept both.
  EXPECT_EQ(std::count(l.begin(), l.end(), "end"), 0);
  EXPECT_EQ(model_.requestCount(), 25u);
}

// A 429 is tried again after the wait the header asks for, and nothing of it shows on the bus. A
// 400 is final. That makes three requests for two turns: two for the first and one for the second.
TEST_F(ServiceTest, ModelErrorsAndARetried429) {
  model_.push(FakeModel::Answer::error(429, R"({"error":{"message":"slow down"}})", {{"Retry-After-Ms", "10"}}));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("ok"), FakeModel::finishChunk("stop")}));
  model_.push(FakeModel::Answer::error(400, R"({"error":{"message":"bad"}})"));
  start();
  request("t4", "first");
  ASSERT_TRUE(waitPublished(5)) << proc_->err();
  EXPECT_EQ(labels().back(), "end");
  request("t4", "second");
  // The count runs over the whole connection: five publications from the first turn, then
  // thinking, user message and error from the second.
  ASSERT_TRUE(waitPublished(8)) << proc_->err();
  std::string err = "POST \"" + model_.endpoint() + "\": 400 Bad Request {\"error\":{\"message\":\"bad\"}}";
  EXPECT_EQ(labels().back(), "error:" + err);
  EXPECT_TRUE(proc_->waitErr("openai: turn t4: " + err + "\n"));
  EXPECT_EQ(model_.requestCount(), 3u);
}

// The two steps before the model is asked fail differently. A failed touch is only logged. A
// failed history load comes after the thinking notice, so it must also be told on the bus or the
// reader would be left waiting.
TEST_F(ServiceTest, TouchOrHistoryFailing) {
  // The pushed reply serves one request, so the second turn gets past the touch. The reply given
  // with set stays in force, and the second turn fails on it.
  platform_.rest().push(Endpoint::TouchThread, RestReply::code(500));
  platform_.rest().set(Endpoint::ThreadMessages, RestReply::code(502));
  start();
  request("t5", "one");
  ASSERT_TRUE(proc_->waitErr("openai: turn t5: touch thread: POST /threads/t5/touch: status 500\n")) << proc_->err();
  request("t5", "two");
  // The log line names the step, "load history", while the error on the bus carries only the
  // failed request and its status.
  ASSERT_TRUE(proc_->waitErr("openai: turn t5: load history: GET /threads/t5/messages: status 502\n"));
  ASSERT_TRUE(waitPublished(2));
  // Nothing for the first turn; the thinking notice and the error for the second, no user message.
  EXPECT_EQ(labels(), (std::vector<std::string>{"thinking", "error:GET /threads/t5/messages: status 502"}));
  EXPECT_EQ(model_.requestCount(), 0u);
}

// Turns of one thread must not overlap, since each one reads the history that the one before it
// adds to. Turns of different threads run side by side.
TEST_F(ServiceTest, TurnsOfOneThreadRunOneAfterAnotherInOrder) {
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("a"), FakeModel::textChunk("b"),
                                         FakeModel::finishChunk("stop")})
                  .spaced(150ms));
  // Answers are handed out in the order the requests reach the model. While m0 streams, m1 and m2
  // are held back, so the request of t7 comes second and gets r0. m1 then gets r1, and m2 gets r2.
  // If t7 had to wait for t6, these numbers would shift.
  for (int i = 0; i < 3; ++i) {
    model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("r" + std::to_string(i)), FakeModel::finishChunk("stop")}));
  }
  start();
  request("t6", "m0");
  ASSERT_TRUE(model_.waitRequests(1));  // m0 streams slowly from here
  request("t6", "m1");
  request("t6", "m2");
  request("t7", "other", "gpt-x");
  // m0 gives six publications because it has two deltas. The other three turns give five each, 21
  // in all.
  ASSERT_TRUE(waitPublished(6 + 5 + 5 + 5, 0, 20s)) << proc_->err();
  std::vector<std::string> t6;
  std::vector<std::string> t7;
  for (const auto& p : published()) {
    std::string thread = p.env.topic.find(".t7") != std::string::npos || p.env.topic == "agent.t7" ? "t7" : "t6";
    (thread == "t6" ? t6 : t7).push_back(label(p));
  }
  EXPECT_EQ(t6, (std::vector<std::string>{"thinking", "user:m0", "delta:a", "delta:b", "assistant:ab", "end",
                                          "thinking", "user:m1", "delta:r1", "assistant:r1", "end", "thinking",
                                          "user:m2", "delta:r2", "assistant:r2", "end"}));
  // The other thread did not wait for them.
  EXPECT_EQ(t7, (std::vector<std::string>{"thinking", "user:other", "delta:r0", "assistant:r0", "end"}));
  // The named model was used for it.
  auto reqs = model_.requests();
  // Index 1 is the request of t7, for the same reason that it got r0.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[1].body.find(R"("model":"gpt-x")"), std::string::npos) << reqs[1].body;
}

// The connection is cut without a close frame, and the first two attempts to dial again are
// refused. The turn must go on meanwhile, and the text that arrives while the bus is away must be
// published after the reconnect, in order and once.
TEST_F(ServiceTest, TheBusDropsInTheMiddleOfATurn) {
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("one"), FakeModel::textChunk("two"),
                                         FakeModel::textChunk("three"), FakeModel::finishChunk("stop")})
                  .spaced(400ms));
  start();
  request("t8", "go");
  ASSERT_TRUE(waitPublished(3)) << proc_->err();  // thinking, user, the first fragment
  // The refusals are queued before the cut, so that the first redial already meets them.
  platform_.bus().pushScript({503, std::nullopt});
  platform_.bus().pushScript({503, std::nullopt});
  platform_.bus().close(0, false);
  // Refused attempts count as connections too: 0 is the one that was cut, 1 and 2 get the 503, and
  // 3 is the one that works. The 400 ms between chunks lets the cut fall after the first delta,
  // which leaves four publications for connection 3.
  ASSERT_TRUE(platform_.bus().waitConnections(4, 10s)) << proc_->err();
  ASSERT_TRUE(waitPublished(4, 3, 15s)) << proc_->err();
  std::vector<std::string> all = labels(0);
  auto later = labels(3);
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_EQ(all, (std::vector<std::string>{"thinking", "user:go", "delta:one", "delta:two", "delta:three",
                                           "assistant:onetwothree", "end"}));
  // The subscription is the first frame on the new connection, ahead of the publications that were
  // held back. Without it the service would publish but hear no more requests.
  EXPECT_EQ(platform_.bus().connection(3).frames[0], R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
}

// The bus ends its connections cleanly, with a close frame, again and again
// while a turn streams. What the service had not written when the close
// came goes on the next connection: every publication arrives once, in
// order, on some connection.
TEST_F(ServiceTest, CloseFramesFromTheBusWhileATurnStreamsLoseNothing) {
  // The stream has to outlast all eight closes, because the loop below waits for at least one
  // publication on each connection before closing it. 600 fragments 1 ms apart last for more than
  // half a second. Raising kCloses may call for more fragments.
  constexpr int kFragments = 600;
  constexpr std::size_t kCloses = 8;
  std::vector<std::string> chunks;
  std::vector<std::string> want = {"thinking", "user:go"};
  std::string whole;
  for (int i = 0; i < kFragments; ++i) {
    std::string f = "f" + std::to_string(i) + " ";
    chunks.push_back(FakeModel::textChunk(f));
    want.push_back("delta:" + f);
    whole += f;
  }
  chunks.push_back(FakeModel::finishChunk("stop"));
  want.push_back("assistant:" + whole);
  want.push_back("end");
  model_.push(FakeModel::Answer::chunks(chunks).spaced(1ms));
  start();
  request("t1", "go");
  for (std::size_t c = 0; c < kCloses; ++c) {
    // On connection 0 the third publication is the first delta, which shows that the turn is
    // streaming. On a later connection a single publication is enough to show that the turn went
    // on there.
    ASSERT_TRUE(waitPublished(c == 0 ? 3 : 1, c)) << proc_->err();
    ASSERT_TRUE(platform_.bus().close(c, true));
    // Connections are numbered from 0, so once number c is closed the next one brings the total to
    // c + 2. Waiting for it keeps the following close from aiming at a connection that does not
    // exist yet.
    ASSERT_TRUE(platform_.bus().waitConnections(c + 2)) << proc_->err();
  }
  std::vector<std::string> all;
  // Rebuilds the whole list on each call, joining the connections in the order they were opened. A
  // lost, repeated or reordered publication therefore shows up as a difference from want. It
  // returns true once the last label is "end".
  auto collect = [&] {
    all.clear();
    for (std::size_t c = 0; c < platform_.bus().connections(); ++c) {
      auto l = labels(c);
      all.insert(all.end(), l.begin(), l.end());
    }
    return !all.empty() && all.back() == "end";
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!collect() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(all, want) << proc_->err();
}

// The TCP connections the process holds open to a port on loopback
// (established or closing on its side), from its descriptors and the
// kernel's table of sockets.
std::size_t tcpConnectionsTo(pid_t pid, std::uint16_t port) {
  // A descriptor that is a socket links to "socket:[inode]", and the kernel's tables carry the
  // same inode. That number is what picks out this process's sockets, since the tables list those
  // of other processes as well.
  std::set<std::string> inodes;
  std::error_code ec;
  // With an error code in place of an exception, a process that has already gone gives an empty
  // listing and a count of 0.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rc;
    // A descriptor may be closed between the listing and this read. The link then reads as empty
    // and is passed over.
    std::string target = std::filesystem::read_symlink(e.path(), rc).string();
    // "socket:[" is 8 characters and the closing bracket is one more. For "socket:[12345]", 14
    // long, this takes 5 characters from position 8: "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode; 0A is a listener
      auto colon = f[2].rfind(':');
      // A socket in TIME_WAIT has no owner any more and is listed with inode 0, so it is not
      // counted here.
      if (f[3] == "0A" || !inodes.count(f[9]) || colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" is port 8080. Only the
      // port is compared, not the address.
      if (std::stoul(f[2].substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// Many turns at once open many connections; once they have ended, the
// pool keeps no more idle ones to each host than its bound.
TEST_F(ServiceTest, ABurstOfTurnsLeavesNoMoreIdleConnectionsThanThePoolKeeps) {
  // Each turn has a thread of its own, so none waits for another, and the 300 ms between chunks
  // makes them overlap. That is what drives the number of open connections far above the bound.
  constexpr int kTurns = 150;
  for (int i = 0; i < kTurns; ++i) {
    model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("a"), FakeModel::textChunk("b"),
                                           FakeModel::finishChunk("stop")})
                    .spaced(300ms));
  }
  start();
  for (int i = 0; i < kTurns; ++i) request("b" + std::to_string(i), "go");
  // Each turn gives six publications: thinking, user, two deltas, assistant and end. That is 900
  // in all.
  ASSERT_TRUE(waitPublished(kTurns * 6, 0, 60s)) << proc_->err();
  // At most the bound to each host: the model, and the platform (with the
  // bus's connection besides).
  const std::size_t bound = http::kMaxIdleConnections;
  const auto modelPort = static_cast<std::uint16_t>(std::stoi(http::parseUrl(model_.baseUrl())->port));
  const auto platformPort = static_cast<std::uint16_t>(std::stoi(http::parseUrl(platform_.wsUrl())->port));
  // The bus and the REST calls share the platform's port, so one connection more than the bound is
  // allowed there.
  auto over = [&] {
    return tcpConnectionsTo(proc_->pid(), modelPort) > bound ||
           tcpConnectionsTo(proc_->pid(), platformPort) > bound + 1;
  };
  // The last turns may still be giving their connections back when their end change is seen, so
  // the count gets up to 10 s to settle before it is checked.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (over() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_LE(tcpConnectionsTo(proc_->pid(), modelPort), bound);
  EXPECT_LE(tcpConnectionsTo(proc_->pid(), platformPort), bound + 1);
}

TEST_F(ServiceTest, RequestsOverTheBoundsAreRefusedAtOnce) {
  // One turn of t1 waits on the model; 64 more wait for it; the next one,
  // and a text over 1 MiB on another thread, are answered with an error
  // change and a log line, and nothing else of them runs.
  model_.push(FakeModel::Answer::silence());
  start();
  request("t1", "first");
  // The first turn must have reached the model before the others are sent. Otherwise it could
  // still count as waiting, and the limit would be met one request too early.
  ASSERT_TRUE(model_.waitRequests(1)) << proc_->err();
  for (int i = 0; i < 64; ++i) request("t1", "waits " + std::to_string(i));
  request("t1", "one too many");
  // (1 << 20) + 1 is 1048577 bytes, one more than 1 MiB. It goes to t2, so the full queue of t1
  // cannot be the reason for its refusal.
  request("t2", std::string((1 << 20) + 1, 'x'));
  const std::string tooMany = "error:openai: too many turns waiting for thread t1";
  const std::string tooLong = "error:openai: request text over 1 MiB";
  auto until = std::chrono::steady_clock::now() + 10s;
  auto count = [&](const std::string& l) {
    auto all = labels();
    return std::count(all.begin(), all.end(), l);
  };
  while ((count(tooMany) < 1 || count(tooLong) < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(count(tooMany), 1) << proc_->err();
  EXPECT_EQ(count(tooLong), 1) << proc_->err();
  // Once these lines are in the log, the single touch and the single model request counted below
  // both belong to the first turn. The 64 waiting turns have made none, since a turn calls the
  // platform only when it starts to run.
  EXPECT_TRUE(proc_->waitErr("openai: turn t1: openai: too many turns waiting for thread t1\n"));
  EXPECT_TRUE(proc_->waitErr("openai: turn t2: openai: request text over 1 MiB\n"));
  // The refused ones touched nothing on the platform.
  EXPECT_EQ(platform_.rest().requests(Endpoint::TouchThread).size(), 1u);
  EXPECT_EQ(model_.requestCount(), 1u);
}

TEST_F(ServiceTest, ToolCallsAreRunOnceWithTheirWholeArguments) {
  // The last argument fragment comes with the finish reason, and the
  // stream goes back and forth between two calls: each tool runs once, with
  // its whole input, and the next request carries each call once.
  platform_.rest().set(Endpoint::Status, RestReply::json(R"({"ok":true})"));
  platform_.rest().set(Endpoint::OpenOrders, RestReply::json(R"(["o1"])"));
  // Put together by index, call 0 is "{" and "}", and call 1 is {"topic": followed by "fx"}. The
  // last piece shares its chunk with the finish reason, so the arguments must be added before the
  // finish is acted on.
  model_.push(FakeModel::Answer::chunks(
      {FakeModel::toolCallChunk(0, "c1", "get_status", "{"), FakeModel::toolCallChunk(1, "c2", "get_open_orders", "{\"topic\":"),
       FakeModel::toolCallChunk(0, "", "", "}"), FakeModel::toolCallChunk(1, "", "", "\"fx\"}", "tool_calls")}));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("done"), FakeModel::finishChunk("stop")}));
  start();
  request("t1", "go");
  ASSERT_TRUE(waitPublished(9)) << proc_->err();
  EXPECT_EQ(labels(), (std::vector<std::string>{"thinking", "user:go", "notice:get_status", "tool_call:get_status",
                                                "notice:get_open_orders", "tool_call:get_open_orders", "delta:done",
                                                "assistant:done", "end"}));
  EXPECT_EQ(platform_.rest().requests(Endpoint::Status).size(), 1u);
  ASSERT_EQ(platform_.rest().requests(Endpoint::OpenOrders).size(), 1u);
  // The arguments of this tool go out as the body of the REST request, so a lost fragment would
  // show here as broken JSON.
  EXPECT_EQ(platform_.rest().requests(Endpoint::OpenOrders)[0].http.body, R"({"topic":"fx"})");
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string& body = reqs[1].body;
  EXPECT_NE(body.find(R"("tool_calls":[{"id":"c1","function":{"arguments":"{}","name":"get_status"},"type":"function"},)"
                      R"({"id":"c2","function":{"arguments":"{\"topic\":\"fx\"}","name":"get_open_orders"},)"),
            std::string::npos)
      << body;
}

TEST_F(ServiceTest, ASlowToolOrAStalledStreamDoesNotHoldUpOtherTurns) {
  // t1's tool call waits on the platform and t2's model stream stalls after
  // its first fragment; t3 streams its whole answer and ends meanwhile.
  // The platform holds t1's tool answer until t3 has ended (at most 10 s).
  auto endedOn = [this](const std::string& thread) {
    for (const auto& p : published()) {
      if (p.env.topic == "changes.service.openai." + thread && label(p) == "end") return true;
    }
    return false;
  };
  // Written by the responder while it serves a request and read by the test body, hence atomic.
  std::atomic<bool> heldUntilT3Ended{false};
  platform_.rest().setResponder(Endpoint::Status, [&](const sim::RestRequest&) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!endedOn("t3") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    heldUntilT3Ended = endedOn("t3");
    return RestReply::json(R"({"ok":true})");
  });
  // The order of these four answers matters, as they are given out in the order of the requests:
  // the tool call for t1, the stall for t2, the stream for t3, and "done" for the second round of
  // t1. The waits between the requests below keep that order, and t1 asks again only once its tool
  // has answered.
  model_.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "get_status", "{}"),
                                         FakeModel::finishChunk("tool_calls")}));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("stalled")}, false).thenHang());
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("a"), FakeModel::textChunk("b"),
                                         FakeModel::textChunk("c"), FakeModel::finishChunk("stop")})
                  .spaced(50ms));
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("done"), FakeModel::finishChunk("stop")}));
  start();
  request("t1", "status?");
  ASSERT_TRUE(platform_.rest().waitRequests(Endpoint::Status, 1)) << proc_->err();
  request("t2", "stall");
  ASSERT_TRUE(model_.waitRequests(2)) << proc_->err();
  request("t3", "stream");
  // 15 s is longer than the 10 s for which the responder may hold t1, so even if t3 never ends, t1
  // can still finish and the checks below tell which of them failed.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!endedOn("t1") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(endedOn("t3"));
  EXPECT_TRUE(heldUntilT3Ended) << "t3 did not end while t1's tool call was held";
  EXPECT_TRUE(endedOn("t1")) << proc_->err();
  EXPECT_FALSE(endedOn("t2"));  // still stalled
  std::vector<std::string> t3;
  for (const auto& p : published()) {
    if (p.env.topic == "changes.service.openai.t3") t3.push_back(label(p));
  }
  EXPECT_EQ(t3, (std::vector<std::string>{"delta:a", "delta:b", "delta:c", "end"}));
}

TEST_F(ServiceTest, AModelStreamThatGoesSilentEndsItsTurn) {
  // The indent matters: it makes the setting a key of the nested section it is appended to, unlike
  // tool_output_max_bytes above, which stands at the top level.
  extraConfig_ = "  stream_idle_timeout_ms: 300\n";
  SetUp();
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("partial")}, false).thenHang());
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("next"), FakeModel::finishChunk("stop")}));
  start();
  request("t1", "one");
  request("t1", "two");  // waits for the first, which no longer holds it forever
  // The first turn gives four publications (thinking, user, the partial delta, error) and the
  // second gives five. The partial text is not published as an assistant message, because the turn
  // did not complete.
  ASSERT_TRUE(waitPublished(9)) << proc_->err();
  auto l = labels();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[2], "delta:partial");
  EXPECT_TRUE(l[3].starts_with("error:") && l[3].ends_with("no data received for 300ms")) << l[3];
  EXPECT_EQ(l.back(), "end");
}

TEST_F(ServiceTest, NoSecretInErrorsAndNoForgedLogLines) {
  // A password in the model's base URL is hidden wherever the address is
  // shown; an error body with line breaks stays on one log line.
  std::string base = model_.baseUrl();
  // Places the user and password right after the "//" of the address. The expected text below is
  // built the same way, with "***" in place of the password and the user name left readable.
  base.insert(base.find("//") + 2, "user:S3CRET@");
  extraEnv_ = {{"OPENAI_BASE_URL", base}};
  model_.push(FakeModel::Answer::error(400, "bad\r\nopenai: forged line"));
  start();
  request("t1", "go");
  ASSERT_TRUE(waitPublished(3)) << proc_->err();
  std::string shown = model_.endpoint();
  shown.insert(shown.find("//") + 2, "user:***@");
  const std::string err = "POST \"" + shown + "\": 400 Bad Request bad\r\nopenai: forged line";
  EXPECT_EQ(labels().back(), "error:" + err);
  // The same error takes two forms. On the bus it keeps its real line breaks, since JSON escapes
  // them. In the log they are written out as \r\n, so that text from a peer cannot start a line of
  // its own.
  ASSERT_TRUE(proc_->waitErr("openai: turn t1: POST \"" + shown + "\": 400 Bad Request bad\\r\\nopenai: forged line\n"))
      << proc_->err();
  EXPECT_EQ(proc_->err().find("\nopenai: forged line"), std::string::npos);
  for (const auto& p : published()) EXPECT_EQ(p.frame.find("S3CRET"), std::string::npos) << p.frame;
  EXPECT_EQ(proc_->err().find("S3CRET"), std::string::npos);
}

// A password holding "/", "?" or "#" makes an address that does not parse:
// neither half of it reaches the log or the bus, in the proxy's address or
// the model service's.
TEST_F(ServiceTest, PasswordsInAddressesThatDoNotParseAreHidden) {
  const std::string proxy = "http://user:Pw1Head/Pw1Tail@127.0.0.1:3128";
  std::string base = model_.baseUrl();
  base.insert(base.find("//") + 2, "user:Pw2Head?Pw2Tail@");
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      // The model behind a name, so that the proxy is asked for.
      {{"HTTP_PROXY", proxy}, {"OPENAI_BASE_URL", "http://model.example.test:1/v1/"}},
      {{"OPENAI_BASE_URL", base}},
  };
  // Each case starts a new process, but the bus goes on numbering its connections. Case 0 talks on
  // connection 0 and case 1 on connection 1.
  std::size_t conn = 0;
  for (const auto& env : cases) {
    extraEnv_ = env;
    start(false);
    // The first frame from the process is its subscription. A request sent before that would have
    // no one listening for it.
    ASSERT_TRUE(platform_.bus().waitFrames(conn, 1)) << proc_->err();
    request("t1", "go", "", conn);
    ASSERT_TRUE(waitPublished(3, conn)) << proc_->err();
    const std::string error = labels(conn).back();
    EXPECT_TRUE(error.starts_with("error:")) << error;
    EXPECT_NE(error.find("user:***@"), std::string::npos) << error;
    ASSERT_TRUE(proc_->waitErr("openai: turn t1: ")) << proc_->err();
    for (const char* half : {"Pw1Head", "Pw1Tail", "Pw2Head", "Pw2Tail"}) {
      EXPECT_EQ(proc_->err().find(half), std::string::npos) << proc_->err();
      for (const auto& p : published(conn)) EXPECT_EQ(p.frame.find(half), std::string::npos) << p.frame;
    }
    // The log is read through proc_, so each case checks only the output of its own process.
    proc_.reset();
    ++conn;
  }
}

// A key of one character is not hidden (every "k" of the log would be):
// the log says so once, without the key, and hides nothing else.
TEST_F(ServiceTest, SecretsTooShortToHideAreNamedOnce) {
  // Two secrets fall under the limit of 6 characters: this password with two and the bus key with
  // one. Each must get its own line in the log.
  extraEnv_ = {{"HTTPS_PROXY", "http://user:pw@proxy.example.test:3128"}};
  extraConfig_ = "tradeloom_api_key: k\n";
  SetUp();
  start();
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("ok"), FakeModel::finishChunk("stop")}));
  // The text has several letters k in it. If the key were hidden in spite of its length, "***"
  // would turn up in the published user message.
  request("t1", "check the kind of stock");
  ASSERT_TRUE(waitPublished(5)) << proc_->err();
  auto headers = platform_.bus().connection(0).headers;
  // The short key is still sent to the bus as it is. Only the hiding is given up, not the key's
  // use.
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("Authorization", "Bearer k")),
            headers.end());
  const std::string err = proc_->err();
  for (const char* setting : {"tradeloom_api_key", "the password in HTTPS_PROXY"}) {
    const std::string line = fmt::format("openai: {} is too short to be hidden in the log (under 6 characters)\n", setting);
    // Searching again from one past the first match proves that the line occurs exactly once.
    auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("***"), std::string::npos) << err;
  for (const auto& p : published()) EXPECT_EQ(p.frame.find("***"), std::string::npos) << p.frame;
}

// Peers that echo the keys they were sent: the model service in an error
// body (published and logged), the bus in a control.error (logged).
// Neither key reaches the bus or the log.
TEST_F(ServiceTest, KeysEchoedByPeersAreHidden) {
  const std::string kBusKey = "tl-key-echoed-42";
  extraEnv_ = {{"TRADELOOM_API_KEY", kBusKey}};
  model_.push(FakeModel::Answer::error(401, R"({"error":{"message":"bad key: Bearer sk-test"}})"));
  start();
  // The key comes back in a message the service did not ask for, so hiding has to apply to
  // whatever is logged and not only to errors of its own requests.
  ASSERT_TRUE(platform_.bus().send(
      0, R"({"type":"control.error","source":"bus","payload":{"reason":"denied: Authorization: Bearer )" + kBusKey +
             R"("}})"));
  ASSERT_TRUE(proc_->waitErr("openai: tradeloom: control.error: {\"reason\":\"denied: Authorization: Bearer ***\"}\n"))
      << proc_->err();
  request("t1", "go");
  // Only the key is replaced, and "Bearer " stays. The log and the bus must show the same hidden
  // text.
  const std::string err =
      "POST \"" + model_.endpoint() + "\": 401 Unauthorized {\"error\":{\"message\":\"bad key: Bearer ***\"}}";
  ASSERT_TRUE(proc_->waitErr("openai: turn t1: " + err + "\n")) << proc_->err();
  ASSERT_TRUE(waitPublished(3)) << proc_->err();
  EXPECT_EQ(labels().back(), "error:" + err);
  for (const auto& f : published()) EXPECT_EQ(f.frame.find("sk-test"), std::string::npos) << f.frame;
  EXPECT_EQ(proc_->err().find(kBusKey), std::string::npos) << proc_->err();
  EXPECT_EQ(proc_->err().find("sk-test"), std::string::npos) << proc_->err();
}

TEST_F(ServiceTest, ThreadIdsThatAreNotNamesAreNotRequests) {
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("hi"), FakeModel::finishChunk("stop")}));
  start();
  // These are sent ahead of the valid request. Had one been taken for a thread id, it would have
  // left a second touch on the platform or its own labels among the five expected.
  for (const std::string bad : {"*", ">", "a b", "a\tb", "a\x1b[2Jb", "x.y"}) requestOn("agent.openai." + bad, "no");
  request("t1", "yes");
  ASSERT_TRUE(waitPublished(5)) << proc_->err();
  EXPECT_EQ(labels(), (std::vector<std::string>{"thinking", "user:yes", "delta:hi", "assistant:hi", "end"}));
  EXPECT_EQ(platform_.rest().requests(Endpoint::TouchThread).size(), 1u);
}

TEST_F(ServiceTest, RedirectsOfAnHttpsModelStayOnHttpsAndItsOrigin) {
  // The model's https address sends the request on to another https
  // origin (without the organization and project), then to plain http
  // (refused).
  sim::TlsFront modelOverTls(static_cast<std::uint16_t>(std::stoi(http::parseUrl(model_.baseUrl())->port)));
  // The redirector reads this while serving a request and the test body changes it between the two
  // turns, hence atomic.
  std::atomic<bool> toHttp{false};
  sim::HttpServer redirector([&](sim::HttpExchange& ex) {
    std::string to = toHttp ? model_.endpoint() : modelOverTls.baseUrl() + "/v1/chat/completions";
    // A 307 keeps the method and the body, so the POST with its messages arrives whole at the new
    // address.
    ex.respond(307, {{"Location", to}});
  });
  sim::TlsFront front(redirector.port());
  ASSERT_NE(front.port(), 0);
  ASSERT_NE(modelOverTls.port(), 0);
  // Both certificates in one bundle.
  std::string bundle = *readRegularFile(front.caFile(), 1 << 20) + *readRegularFile(modelOverTls.caFile(), 1 << 20);
  // SSL_CERT_FILE names a single file, so the certificates of both fronts have to be in it for the
  // service to accept the two TLS connections.
  extraEnv_ = {{"OPENAI_BASE_URL", front.baseUrl() + "/v1/"},
               {"SSL_CERT_FILE", dir_.file("ca.pem", bundle)},
               {"OPENAI_ORG_ID", "org-1"},
               {"OPENAI_PROJECT_ID", "proj-1"}};
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("hi"), FakeModel::finishChunk("stop")}));
  start();
  request("t1", "one");
  ASSERT_TRUE(waitPublished(5)) << proc_->err();
  EXPECT_EQ(labels().back(), "end");
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The new address has another port and is therefore another origin. The bearer key is dropped
  // along with the organization and project headers, and the request still goes through.
  EXPECT_FALSE(reqs[0].header("OpenAI-Organization"));
  EXPECT_FALSE(reqs[0].header("OpenAI-Project"));
  EXPECT_FALSE(reqs[0].header("Authorization"));

  toHttp = true;
  request("t1", "two");
  ASSERT_TRUE(waitPublished(8)) << proc_->err();
  // The error names the address first asked, not the one the redirect pointed to. The model's
  // count stays at 1, so the refused request was never sent on.
  EXPECT_EQ(labels().back(),
            "error:Post \"" + front.baseUrl() + "/v1/chat/completions\": redirect from https to http refused");
  EXPECT_EQ(model_.requestCount(), 1u);
}

// Covers the three states a turn can be in when the stop comes: waiting for a tool, streaming from
// the model, and queued behind another turn of its thread. None of them may hold up the exit, and
// each must tell its reader that it is over.
TEST_F(ServiceTest, AStopTellsEveryTurnUnderWayAndEndsWithinASecond) {
  platform_.rest().set(Endpoint::Routes, RestReply::never());
  model_.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "list_routes", "{}"),
                                         FakeModel::finishChunk("tool_calls")}));
  model_.push(FakeModel::Answer::sse({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\n"})
                  .thenHang());
  start();
  request("t9", "routes");  // waits on the platform
  ASSERT_TRUE(platform_.rest().waitRequests(Endpoint::Routes, 1));
  request("t10", "hello");  // streams, then waits on the model
  request("t10", "again");  // waits for its thread's first turn
  // The signal must not come before the partial text is out, or the expected changes of t10 would
  // depend on timing.
  ASSERT_TRUE(testing::pollUntil(10s, 5ms, [&] { return changesOf("t10") == std::vector<std::string>{"delta:par"}; }))
      << proc_->err();
  auto t0 = std::chrono::steady_clock::now();
  proc_->signal(SIGTERM);
  proc_->signal(SIGTERM);  // a second one changes nothing without a grace
  auto status = proc_->waitExit(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s);
  std::string err = proc_->err();
  EXPECT_TRUE(err.ends_with(" openai: stopped\n")) << err;
  // The service closes the bus connection itself here, and that must not be taken for a loss that
  // calls for dialling again.
  EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
  EXPECT_EQ(err.find("turn t"), std::string::npos) << err;  // told on the bus, not logged

  // Every turn, the waiting one too, ends with the stop's error change, and
  // a call the stop cut short leaves no record.
  const std::string stopping = "error:openai: the service is stopping";
  EXPECT_EQ(changesOf("t9"), (std::vector<std::string>{"notice:list_routes", stopping}));
  // The stopping error appears twice: once for the turn that was streaming and once for the one
  // still queued, which had published nothing else.
  EXPECT_EQ(changesOf("t10"), (std::vector<std::string>{"delta:par", stopping, stopping}));
  for (const auto& l : labels()) EXPECT_FALSE(l.starts_with("tool_call:")) << l;
  // The connection was closed with the closing handshake.
  EXPECT_TRUE(platform_.bus().waitClosed(0, 5s));
  // 1001 is the WebSocket close code for an endpoint that is going away.
  EXPECT_EQ(platform_.bus().connection(0).closeCode, 1001);
}

TEST_F(ServiceTest, AStopWhileTheBusIsDownStillEndsWithinASecond) {
  model_.push(FakeModel::Answer::silence());
  start();
  request("t1", "wait");
  ASSERT_TRUE(model_.waitRequests(1)) << proc_->err();
  // Far more refusals than the service can use up in this test, so the bus stays out of reach
  // until the process ends. They are queued before the cut so that no redial gets through.
  for (int i = 0; i < 100; ++i) platform_.bus().pushScript({503, std::nullopt});
  ASSERT_TRUE(platform_.bus().close(0, false));
  // Makes sure the signal falls in the reconnect phase. The stopping error of the open turn cannot
  // be delivered then, and the exit must not wait for it.
  ASSERT_TRUE(proc_->waitErr("reconnecting")) << proc_->err();
  auto t0 = std::chrono::steady_clock::now();
  proc_->signal(SIGTERM);
  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(proc_->err().ends_with(" openai: stopped\n")) << proc_->err();
}

TEST_F(ServiceTest, StopsOnSigintWhileIdle) {
  start();
  proc_->signal(SIGINT);
  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(proc_->err().find("openai: stopped\n"), std::string::npos);
}

// Adds nothing to the fixture and only gives these tests a suite name of their own. They all use
// start(false), because the process ends before it connects to the bus.
class BootstrapTest : public ServiceTest {};

// The missing key is reported only after both fetches are done, so the log shows the tool count
// and the prompt size as well. The process then ends with status 1 and has not dialled the bus.
TEST_F(BootstrapTest, NoOpenAiKeyStillFetchesBoth) {
  config_ = dir_.file("nokey.yml", "tradeloom_ws_url: " + platform_.wsUrl() + "\nname: openai\n");
  platform_.rest().set(Endpoint::AgentTools, RestReply::json(R"([{"name":"a"},{"name":"b"}])"));
  start(false);
  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = proc_->err();
  EXPECT_NE(err.find(" openai: bootstrap: 2 tools, system prompt 40 bytes\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" openai: openai: api key required (openai.api_key or OPENAI_API_KEY)\n"), std::string::npos) << err;
  EXPECT_EQ(platform_.rest().requests(Endpoint::AgentProviders).size(), 1u);
  EXPECT_EQ(platform_.rest().requests(Endpoint::AgentTools).size(), 1u);
  EXPECT_EQ(platform_.bus().connections(), 0u);
}

// The fetches run one after the other, providers first. A failure of the first leaves the tools
// unasked, which the count of 0 shows. The second half lets the first fetch pass, so that the
// catalog is the one to fail.
TEST_F(BootstrapTest, ARefusedBootstrapEndsTheProcessWithoutDialling) {
  platform_.rest().set(Endpoint::AgentProviders, RestReply::code(500));
  start(false);
  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc_->err().find(" openai: fetch default system prompt: GET /admin/agent-providers: status 500\n"),
            std::string::npos)
      << proc_->err();
  EXPECT_EQ(platform_.rest().requests(Endpoint::AgentTools).size(), 0u);
  EXPECT_EQ(platform_.bus().connections(), 0u);

  // An empty object is accepted as the providers' answer, so this run gets as far as the tools.
  // There an object in place of a list is an error and not an empty catalog.
  platform_.rest().set(Endpoint::AgentProviders, RestReply::json("{}"));
  platform_.rest().set(Endpoint::AgentTools, RestReply::json(R"({"not":"a list"})"));
  start(false);
  status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc_->err().find(" openai: fetch tool catalog: json: cannot unmarshal object into value of type array\n"),
            std::string::npos)
      << proc_->err();
}

TEST_F(BootstrapTest, ASignalDuringAssemblyEndsTheFetch) {
  platform_.rest().set(Endpoint::AgentProviders, RestReply::never());
  start(false);
  // The fetch must be under way before the signal is sent. The platform never answers it, so only
  // the signal can end it.
  ASSERT_TRUE(platform_.rest().waitRequests(Endpoint::AgentProviders, 1));
  proc_->signal(SIGTERM);
  auto status = proc_->waitExit(10s);
  ASSERT_TRUE(status);
  // A stop during the bootstrap counts as a failed start: the status is 1 and "stopped" is not
  // logged, whereas a running service ends with status 0.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc_->err().find(" openai: fetch default system prompt: Get \"" + platform_.httpUrl() +
                              "/admin/agent-providers\": context canceled\n"),
            std::string::npos)
      << proc_->err();
  EXPECT_EQ(proc_->err().find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace tl
