#include <gtest/gtest.h>

#include "agent/agent_records.h"
#include "agent/history.h"
#include "agent/turn_runner.h"
#include "service.h"
#include "bus/outbound_queue.h"
#include "loop_util.h"
#include "sim/fake_rest.h"

namespace tl {

void PrintTo(const model::ChatMessage& m, std::ostream* os) {
  *os << model::roleName(m.role) << "(" << (m.content ? "\"" + m.content->text() + "\"" : "absent");
  for (const auto& c : m.toolCalls) *os << ", call " << c.id << " " << c.name << " " << c.arguments;
  if (!m.toolCallId.empty()) *os << ", for " << m.toolCallId;
  *os << ")";
}

namespace {

bus::Envelope message(const std::string& role, const std::string& text) {
  bus::Envelope e;
  e.type = "agent.message";
  e.payload = json::Raw(*json::encode(agent::AgentMessagePayload{role, text}));
  return e;
}

bus::Envelope toolCall(const std::string& id, const std::string& output, const std::string& error,
                       std::optional<std::string> input = std::string("{}")) {
  bus::Envelope e;
  e.type = "agent.tool_call";
  agent::AgentToolCallPayload p{"tool_" + id, id, json::Raw(), output, error};
  if (input) p.input = json::Raw(*input);
  e.payload = json::Raw(*json::encode(p));
  return e;
}

model::ChatMessage assistantWith(std::optional<json::Str> content, std::vector<std::string> ids,
                                 const std::string& args = "{}") {
  std::vector<model::ToolCall> calls;
  for (const auto& id : ids) calls.push_back(model::ToolCall{id, "tool_" + id, args});
  return model::ChatMessage::assistant(std::move(content), std::move(calls));
}

TEST(History, RebuildsAssistantMessagesWithTheirToolResults) {
  auto got = agent::reconstructMessages({message("user", "q"), message("assistant", "T"), toolCall("A", "X", ""),
                                         toolCall("B", "E", "E"), message("assistant", "U")});
  std::vector<model::ChatMessage> want = {model::ChatMessage::user("q"), assistantWith("T", {"A", "B"}),
                                          model::ChatMessage::tool("A", "X"), model::ChatMessage::tool("B", "E"),
                                          model::ChatMessage::assistant("U")};
  EXPECT_EQ(got, want);

  got = agent::reconstructMessages(
      {message("user", "q"), toolCall("A", "X", ""), toolCall("B", "Y", ""), message("assistant", "U")});
  want = {model::ChatMessage::user("q"), assistantWith(std::nullopt, {"A", "B"}), model::ChatMessage::tool("A", "X"),
          model::ChatMessage::tool("B", "Y"), model::ChatMessage::assistant("U")};
  EXPECT_EQ(got, want);

  // Ending with tool calls: the pending assistant and its results close the list.
  got = agent::reconstructMessages({message("user", "q"), message("assistant", ""), toolCall("A", "X", "")});
  want = {model::ChatMessage::user("q"), assistantWith(std::nullopt, {"A"}), model::ChatMessage::tool("A", "X")};
  EXPECT_EQ(got, want);
}

TEST(History, RolesPayloadsAndInputs) {
  bus::Envelope bad;
  bad.type = "agent.tool_call";
  bad.payload = json::Raw("not json");
  bus::Envelope other;
  other.type = "changes";
  other.payload = json::Raw("{}");
  bus::Envelope nullEntry;  // a null in the stored list decodes as an empty envelope
  bus::Envelope noInput;    // a stored call without an "input" member at all
  noInput.type = "agent.tool_call";
  noInput.payload = json::Raw(R"({"tool_name":"tool_A","tool_use_id":"A","output":"out","error":"err"})");
  auto got =
      agent::reconstructMessages({message("system", "s"), message("Assistant", "a"), message("", "e"),
                                  message("assistant", ""), message("user", ""), bad, other, nullEntry, noInput,
                                  toolCall("B", "o", "", std::nullopt), toolCall("C", "o", "", "{ \"k\" : 1 }")});
  std::vector<model::ChatMessage> want = {
      model::ChatMessage::user("s"),
      model::ChatMessage::user("a"),
      model::ChatMessage::user("e"),
      model::ChatMessage::assistant(std::nullopt),  // neither content nor tool calls
      model::ChatMessage::user(""),
      model::ChatMessage::assistant(std::nullopt,
                                    {model::ToolCall{"A", "tool_A", ""}, model::ToolCall{"B", "tool_B", "null"},
                                     model::ToolCall{"C", "tool_C", "{\"k\":1}"}}),
      model::ChatMessage::tool("A", "err"),
      model::ChatMessage::tool("B", "o"),
      model::ChatMessage::tool("C", "o"),
  };
  EXPECT_EQ(got, want);
}

TEST(History, WindowStartsOnAUserMessage) {
  std::vector<model::ChatMessage> msgs;
  for (int i = 0; i < 50; ++i) msgs.push_back(model::ChatMessage::user("u" + std::to_string(i)));
  msgs[10] = model::ChatMessage::tool("t", "x");
  msgs[11] = model::ChatMessage::assistant("a");
  auto w = agent::windowHistory(msgs, 40);
  ASSERT_EQ(w.size(), 38u);
  EXPECT_EQ(w.front().content, "u12");

  EXPECT_EQ(agent::windowHistory(msgs, 0).size(), 50u);
  EXPECT_EQ(agent::windowHistory(msgs, -1).size(), 50u);
  EXPECT_EQ(agent::windowHistory(msgs, 50).size(), 50u);

  std::vector<model::ChatMessage> noUser(45, model::ChatMessage::assistant("a"));
  noUser[0] = model::ChatMessage::user("old");
  EXPECT_TRUE(agent::windowHistory(noUser, 40).empty());
  // Uncut, the history stays as rebuilt whatever its first message.
  std::vector<model::ChatMessage> shortHistory = {model::ChatMessage::assistant("a"), model::ChatMessage::user("u")};
  EXPECT_EQ(agent::windowHistory(shortHistory, 40), shortHistory);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.openAi.apiKey = "k";
    cfg_.name = "research";
  }
  std::unique_ptr<agent::TurnRunner> runner(std::string prompt = "", std::vector<platform::AgentTool> tools = {}) {
    auto client = std::make_shared<platform::RestClient>(testing::testLoop().get_executor(), platform_.httpUrl(), "");
    auto r = buildTurnRunner(cfg_, client, queue_, std::move(prompt), std::move(tools));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  config::Config cfg_;
  sim::FakePlatform platform_;
  bus::OutboundQueue queue_{testing::testLoop().get_executor()};
};

TEST_F(RunnerTest, NoKeyNoRunner) {
  cfg_.openAi.apiKey = "";
  auto r = buildTurnRunner(cfg_, nullptr, queue_, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "openai: api key required (openai.api_key or OPENAI_API_KEY)");
}

TEST_F(RunnerTest, LoadHistoryFetchesRebuildsAndCuts) {
  std::string stored = "[" + *json::encode(message("user", "one")) + ",null," + *json::encode(message("assistant", "two")) +
                       "," + *json::encode(message("user", "three")) + "]";
  platform_.rest().set(sim::Endpoint::ThreadMessages, sim::RestReply::json(stored));
  cfg_.maxHistoryMessages = 2;
  auto r = runner();
  auto h = testing::run(r->loadHistory(Context::background(), "t/1"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, std::vector<model::ChatMessage>{model::ChatMessage::user("three")});
  EXPECT_EQ(platform_.rest().last()->http.target, "/threads/t%2F1/messages");

  platform_.rest().set(sim::Endpoint::ThreadMessages, sim::RestReply::code(500));
  h = testing::run(r->loadHistory(Context::background(), "t1"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "GET /threads/t1/messages: status 500");
}

TEST_F(RunnerTest, BuildParams) {
  json::Map schema = {{"type", json::Value("object")}};
  std::vector<platform::AgentTool> tools = {{"list_routes", "List routes", schema, "/routes"},
                                            {"get_status", "", std::nullopt, ""}};
  auto r = runner("Be brief.", tools);
  std::vector<model::ChatMessage> conv = {model::ChatMessage::user("hi")};
  auto req = r->buildRequest(conv, "");
  EXPECT_EQ(
      *model::encodeChatRequest(req),
      R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"gpt-4.1","max_completion_tokens":4096,"tools":[)"
      R"({"function":{"name":"list_routes","description":"List routes","parameters":{"type":"object"}},"type":"function"},)"
      R"({"function":{"name":"get_status","description":""},"type":"function"}],"stream":true})");
  EXPECT_EQ(conv.size(), 1u);

  cfg_.openAi.maxTokens = -5;
  auto bare = runner();
  req = bare->buildRequest(conv, "gpt-x");
  EXPECT_EQ(
      *model::encodeChatRequest(req),
      R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","max_completion_tokens":4096,"stream":true})");

  // Token counts asked for: the stream options come last.
  cfg_.openAi.includeUsage = true;
  req = runner()->buildRequest(conv, "gpt-x");
  EXPECT_EQ(*model::encodeChatRequest(req), R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
                                            R"("max_completion_tokens":4096,"stream":true,)"
                                            R"("stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace tl
