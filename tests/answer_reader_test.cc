// The reading of a streamed answer: what each chunk adds (AnswerReader in
// memory, fed the chunks as events) and what runCompletion() returns for the
// same chunks served by the fake model service through the real client.
#include "model/answer_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/model_client.h"
#include "model/run_completion.h"
#include "model_fixture.h"

namespace tl::testing {
namespace {

using F = FakeModel;

// What a chunk says, as the tables write it down: a fragment of text, a tool
// call reported (new, or replacing its earlier report), a stop reason.
enum class Says { TextDelta, ToolUse, EndTurn };

struct Event {
  Says kind = Says::TextDelta;
  std::string text;
  model::ToolCall toolCall;
  std::string stopReason;

  bool operator==(const Event&) const = default;
};

Event textDelta(std::string t) {
  Event e;
  e.kind = Says::TextDelta;
  e.text = std::move(t);
  return e;
}
Event toolUse(std::string id, std::string name, std::string input) {
  Event e;
  e.kind = Says::ToolUse;
  e.toolCall = model::ToolCall{std::move(id), std::move(name), std::move(input)};
  return e;
}
Event endTurn(std::string reason) {
  Event e;
  e.kind = Says::EndTurn;
  e.stopReason = std::move(reason);
  return e;
}
model::ToolCall call(std::string id, std::string name, std::string input) {
  return model::ToolCall{std::move(id), std::move(name), std::move(input)};
}

std::string_view kindName(Says kind) {
  switch (kind) {
    case Says::TextDelta: return "text_delta";
    case Says::ToolUse: return "tool_use";
    case Says::EndTurn: return "end_turn";
  }
  return "?";
}

std::string show(const std::vector<Event>& events) {
  std::string s = "[";
  for (const auto& e : events) {
    s += " " + std::string(kindName(e.kind)) + "(" + e.text + e.toolCall.id + " " + e.toolCall.name + " " +
         e.toolCall.arguments + e.stopReason + ")";
  }
  return s + " ]";
}

struct TranslationCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::vector<Event>> events;  // per chunk
  std::string text;
  std::vector<model::ToolCall> calls;
  std::string stopReason;
};

std::vector<TranslationCase> translationCases() {
  const std::string argsA = R"({"venue":"fx"})";
  return {
      {"two tool calls, chunk by chunk",
       {F::chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"A","type":"function",)"
                 R"("function":{"name":"list_routes","arguments":""}}]})"),
        F::toolCallChunk(0, "", "", argsA), F::toolCallChunk(1, "B", "get_status", ""),
        F::toolCallChunk(1, "", "", "{}"), F::finishChunk("tool_calls")},
       {{}, {}, {toolUse("A", "list_routes", argsA)}, {}, {toolUse("B", "get_status", "{}"), endTurn("tool_calls")}},
       "",
       {call("A", "list_routes", argsA), call("B", "get_status", "{}")},
       "tool_calls"},
      {"a plain answer",
       {F::roleChunk(), F::textChunk("Hello"), F::textChunk(" <world> & \u00e9"), F::finishChunk("stop"), F::usageChunk()},
       {{}, {textDelta("Hello")}, {textDelta(" <world> & \u00e9")}, {endTurn("stop")}, {}},
       "Hello <world> & \u00e9",
       {},
       "stop"},
      {"text, then tool calls",
       {F::roleChunk(), F::textChunk("Let me check."), F::toolCallChunk(0, "A", "list_routes", ""),
        F::toolCallChunk(0, "", "", "{}"), F::toolCallChunk(1, "B", "get_status", "{}"), F::finishChunk("tool_calls")},
       {{}, {textDelta("Let me check.")}, {}, {}, {toolUse("A", "list_routes", "{}")},
        {toolUse("B", "get_status", "{}"), endTurn("tool_calls")}},
       "Let me check.",
       {call("A", "list_routes", "{}"), call("B", "get_status", "{}")},
       "tool_calls"},
      {"finish reason with the last fragment",
       {F::toolCallChunk(0, "A", "list_routes", ""), F::toolCallChunk(0, "", "", "{}", "tool_calls"), F::usageChunk()},
       {{}, {endTurn("tool_calls")}, {}},
       "",
       {call("A", "list_routes", "{}")},  // still open at the end: reported then
       "tool_calls"},
      {"indexes switching back and forth",
       {F::toolCallChunk(0, "A", "a", "a1"), F::toolCallChunk(1, "B", "b", "b1"), F::toolCallChunk(0, "", "", "a2"),
        F::toolCallChunk(1, "", "", "b2"), F::finishChunk("tool_calls")},
       {{}, {toolUse("A", "a", "a1")}, {toolUse("B", "b", "b1")}, {toolUse("A", "a", "a1a2")},
        {toolUse("B", "b", "b1b2"), endTurn("tool_calls")}},
       "",
       {call("A", "a", "a1a2"), call("B", "b", "b1b2")},  // later reports replace earlier ones
       "tool_calls"},
      {"a refusal",
       {F::roleChunk(true), F::refusalChunk("I can't"), F::refusalChunk(" help with that."), F::finishChunk("stop")},
       {{}, {}, {}, {endTurn("stop")}},
       "",
       {},
       "stop"},
      {"only a chunk without choices", {F::usageChunk()}, {{}}, "", {}, ""},
      {"no finish reason",
       {F::textChunk("Hi"), F::textChunk("")},
       {{textDelta("Hi")}, {}},
       "Hi",
       {},
       ""},
      {"a later finish reason wins",
       {F::textChunk("x", "length"), F::finishChunk("stop")},
       {{textDelta("x"), endTurn("length")}, {endTurn("stop")}},
       "x",
       {},
       "stop"},
      {"a chunk with another id",
       {F::toolCallChunk(0, "A", "list_routes", argsA), F::toolCallChunk(0, "", "", "LOST", "", "other"),
        F::textChunk("b", "", "other"), F::finishChunk("tool_calls")},
       // The rejected chunks add nothing and move nothing on, but the text
       // of the second still counts.
       {{}, {}, {textDelta("b")}, {toolUse("A", "list_routes", argsA), endTurn("tool_calls")}},
       "b",
       {call("A", "list_routes", argsA)},
       "tool_calls"},
      {"fragments without ids, an empty list, wild indexes",
       {F::toolCallChunk(0, "", "", "{\"k\":"), F::toolCallChunk(0, "", "", "1}"),
        F::chunk(R"({"tool_calls":[]})"),
        F::chunk(R"({"tool_calls":[{"index":1000000,"id":"Z","function":{"name":"z","arguments":"{}"}}]})"),
        F::chunk(R"({"tool_calls":[{"index":-1,"id":"N","function":{"name":"n","arguments":"{}"}}]})"),
        R"({"id":"chatcmpl-fake0001","choices":[{"index":99999,"delta":{"content":"far"}},{"index":-3,"delta":{}}]})",
        F::finishChunk("stop")},
       {{}, {}, {toolUse("", "", "{\"k\":1}")}, {}, {}, {textDelta("far")}, {endTurn("stop")}},
       "far",
       {call("", "", "{\"k\":1}")},
       "stop"},
  };
}

// The first n chunks (all: npos) fed to a reader as one body, in pieces of
// the given size (7 bytes split every event); finish() called when asked.
struct Read {
  model::ModelAnswer answer;
  std::vector<std::string> fragments;
  std::optional<Error> error;
};

Read readChunks(const std::vector<std::string>& chunks, std::size_t n = std::string::npos, bool finish = true,
               std::size_t piece = 7) {
  Read r;
  model::AnswerReader reader([&r](std::string_view f) {
    r.fragments.emplace_back(f);
    return true;
  });
  std::string body;
  for (std::size_t i = 0; i < chunks.size() && i < n; ++i) body += F::event(chunks[i]);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (reader.feed(std::string_view(body).substr(at, piece)) == 0) break;
  }
  if (finish) reader.finish();
  r.answer = reader.take();
  r.error = reader.error();
  return r;
}

// What each chunk said: the fragments it gave, the calls the answer's list
// gained or changed with it, and the stop reason when it set one (read
// from the answers to the chunks before it and to it, not finished).
TEST(AnswerReader, WhatEachChunkSays) {
  for (const auto& c : translationCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.chunks.size(), c.events.size());
    Read before;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      Read after = readChunks(c.chunks, i + 1, false);
      ASSERT_FALSE(after.error) << after.error->text();
      std::string joined;
      for (const auto& f : after.fragments) joined += f;
      EXPECT_EQ(after.answer.text, joined);
      ASSERT_GE(after.fragments.size(), before.fragments.size());
      std::vector<Event> got;
      for (std::size_t k = before.fragments.size(); k < after.fragments.size(); ++k) {
        got.push_back(textDelta(after.fragments[k]));
      }
      const auto& was = before.answer.toolCalls;
      const auto& is = after.answer.toolCalls;
      ASSERT_GE(is.size(), was.size());
      for (std::size_t k = 0; k < is.size(); ++k) {
        if (k >= was.size() || is[k] != was[k]) got.push_back(toolUse(is[k].id, is[k].name, is[k].arguments));
      }
      if (after.answer.stopReason != before.answer.stopReason) got.push_back(endTurn(after.answer.stopReason));
      EXPECT_EQ(got, c.events[i]) << "chunk " << i + 1 << ": got " << show(got) << ", want " << show(c.events[i]);
      before = std::move(after);
    }
    Read whole = readChunks(c.chunks);
    ASSERT_FALSE(whole.error) << whole.error->text();
    EXPECT_EQ(whole.answer.text, c.text);
    EXPECT_EQ(whole.answer.toolCalls, c.calls);
    EXPECT_EQ(whole.answer.stopReason, c.stopReason);
  }
}

TEST(AnswerReader, ToolCallsAreReportedOnceAndWhole) {
  // A call resumed again and again after empty deltas: one call, whole.
  const std::string piece(100000, 'x');
  std::vector<std::string> chunks = {F::toolCallChunk(0, "A", "big", "\"")};
  std::string args = "\"";
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(F::chunk("{}"));
    chunks.push_back(F::toolCallChunk(0, "", "", piece));
    args += piece;
  }
  chunks.push_back(F::toolCallChunk(0, "", "", "\""));
  args += "\"";
  chunks.push_back(F::finishChunk("tool_calls"));
  constexpr std::size_t kPiece = 1 << 14;
  auto r = readChunks(chunks, std::string::npos, true, kPiece);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.answer.toolCalls, (std::vector<model::ToolCall>{call("A", "big", args)}));

  // Arguments over 8 MiB in one answer fail it; below, they do not.
  std::vector<std::string> big = {F::toolCallChunk(0, "A", "a", std::string(5 << 20, 'y')),
                                  F::toolCallChunk(1, "B", "b", std::string(3 << 20, 'z'))};
  EXPECT_FALSE(readChunks(big, std::string::npos, true, kPiece).error);
  big.push_back(F::toolCallChunk(1, "", "", "zz"));
  big.push_back(F::textChunk("after"));
  auto over = readChunks(big, std::string::npos, true, kPiece);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->text(), "openai: tool call arguments over 8 MiB in one answer");
  EXPECT_TRUE(over.fragments.empty());  // nothing is read after the failure
}

TEST_F(ModelTest, CompletionResults) {
  model::ModelClient mc = client();
  for (const auto& c : translationCases()) {
    SCOPED_TRACE(c.name);
    fake_.push(Answer::chunks(c.chunks));
    // The sink refuses every other offer; a fragment it refuses comes again
    // once it has room, in order, and counts once.
    std::vector<std::string> fragments;
    int offers = 0;
    model::FragmentSink sink;
    sink.offer = [&](std::string_view t) {
      if (offers++ % 2 == 1) return false;
      fragments.emplace_back(t);
      return true;
    };
    sink.room = []() -> Task<void> { co_return; };
    auto r = testing::run(model::runCompletion(Context::background(), mc, simpleRequest(), sink));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->toolCalls, c.calls);
    EXPECT_EQ(r->stopReason, c.stopReason);
    std::vector<std::string> want;
    for (const auto& evs : c.events) {
      for (const auto& e : evs) {
        if (e.kind == Says::TextDelta) want.push_back(e.text);
      }
    }
    EXPECT_EQ(fragments, want);
  }
}

TEST_F(ModelTest, CompletionWithoutSink) {
  fake_.push(Answer::chunks({F::textChunk("a"), F::textChunk("b"), F::finishChunk("stop")}));
  model::ModelClient mc = client();
  auto r = testing::run(model::runCompletion(Context::background(), mc, simpleRequest(), model::FragmentSink{}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "ab");
  EXPECT_EQ(r->stopReason, "stop");
}

TEST_F(ModelTest, CompletionTokenUsage) {
  model::ModelClient mc = client();
  const std::string nullUsage = R"({"id":"chatcmpl-1","choices":[],"usage":null})";
  const std::string oddUsage = R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":"many"}})";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<model::ChunkUsage> usage;
  };
  const Case cases[] = {
      {"none asked for", {F::textChunk("a"), F::finishChunk("stop")}, std::nullopt},
      {"the usage chunk last",
       {F::textChunk("a"), F::finishChunk("stop"), F::usageChunk()},
       model::ChunkUsage{812, 24}},
      // A null after the counts (the chunk record is reused) keeps them.
      {"null after the counts",
       {F::textChunk("a"), F::usageChunk(), nullUsage, F::finishChunk("stop")},
       model::ChunkUsage{812, 24}},
      {"counts that are not numbers", {F::textChunk("a"), F::finishChunk("stop"), oddUsage}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(Answer::chunks(c.chunks));
    auto r = testing::run(model::runCompletion(Context::background(), mc, simpleRequest(), model::FragmentSink{}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "a");
    EXPECT_EQ(r->stopReason, "stop");
    ASSERT_EQ(r->usage.has_value(), c.usage.has_value());
    if (c.usage) {
      EXPECT_EQ(r->usage->promptTokens, c.usage->promptTokens);
      EXPECT_EQ(r->usage->completionTokens, c.usage->completionTokens);
    }
  }
}

TEST_F(ModelTest, CompletionFailingAfterSomeText) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: any text
  };
  std::vector<Case> cases;
  cases.push_back({"cut",
                   Answer::chunks({F::textChunk("Hel"), F::toolCallChunk(0, "A", "t", "{}"), F::textChunk("lo")}, false)
                       .spaced(5ms)
                       .thenCut(),
                   ""});
  cases.push_back({"error event",
                   Answer::sse({F::event(F::textChunk("Hel")), F::event(F::toolCallChunk(0, "A", "t", "{}")),
                                F::event(F::textChunk("lo")), F::event(R"({"error":{"message":"server overloaded"}})")}),
                   "received error while streaming: server overloaded"});
  cases.push_back({"not JSON",
                   Answer::sse({F::event(F::textChunk("Hel")), F::event(F::toolCallChunk(0, "A", "t", "{}")),
                                F::event(F::textChunk("lo")), F::event("{\"id\":")}),
                   "unexpected end of JSON input"});
  model::ModelClient mc = client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(std::move(c.answer));
    std::vector<std::string> fragments;
    model::FragmentSink sink;
    sink.offer = [&](std::string_view t) {
      fragments.emplace_back(t);
      return true;
    };
    sink.room = []() -> Task<void> { co_return; };
    auto r = testing::run(model::runCompletion(Context::background(), mc, simpleRequest(), sink));
    EXPECT_EQ(fragments, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(r.error().text().empty());
  }
}

// The state behind the reports, chunk by chunk: what the answer holds after
// the first n chunks (not finished), and after all of them, finished.
TEST(AnswerReader, ReportsFollowWhatTheFirstChoiceProduces) {
  const std::vector<std::string> chunks = {
      F::textChunk("x"),
      // Text to a tool call: nothing finished that is reported. The call's
      // index leaves entries 0 and 1 empty: they are never reported.
      F::toolCallChunk(2, "C", "c", "{"),
      // Another completion: it moves nothing on, but its finish reason counts.
      F::finishChunk("stop", "another"),
      F::toolCallChunk(2, "", "", "}", "tool_calls"),
      // The move away from the call reports it.
      F::refusalChunk("no"),
      // Each chunk clears the report: a rejected one does not repeat it.
      F::finishChunk("stop", "another"),
  };
  struct After {
    std::size_t chunks;
    std::vector<model::ToolCall> calls;
    std::string stopReason;
  };
  const model::ToolCall c = call("C", "c", "{}");
  const After cases[] = {
      {1, {}, ""},  {2, {}, ""},  {3, {}, "stop"}, {4, {}, "tool_calls"},
      {5, {c}, "tool_calls"},     {6, {c}, "stop"},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(a.chunks);
    Read r = readChunks(chunks, a.chunks, false);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.answer.id, F::kId);
    EXPECT_EQ(r.fragments, std::vector<std::string>{"x"});
    EXPECT_EQ(r.answer.toolCalls, a.calls);
    EXPECT_EQ(r.answer.stopReason, a.stopReason);
  }
  // Producing a refusal at the end: nothing is open to report.
  Read whole = readChunks(chunks);
  EXPECT_EQ(whole.answer.toolCalls, std::vector<model::ToolCall>{c});
  // Still on the call at the end: it is reported then, alone.
  Read open = readChunks(chunks, 4);
  EXPECT_EQ(open.answer.toolCalls, std::vector<model::ToolCall>{c});
}

// A fragment its handler does not take leaves its chunk unread: feed()
// stops short of it, and the bytes from there, fed again with what came
// after them, read on from that chunk, which counts once.
TEST(AnswerReader, LeavesTheChunkOfAFragmentItsHandlerDoesNotTake) {
  std::vector<std::string> seen;
  bool refuse = true;
  model::AnswerReader reader([&](std::string_view f) {
    seen.emplace_back(f);
    if (f != "b" || !refuse) return true;
    refuse = false;
    return false;
  });
  const std::string body = F::event(F::textChunk("a")) + F::event(F::textChunk("b")) +
                           F::event(F::toolCallChunk(0, "A", "t", "{}", "tool_calls")) + F::event(F::textChunk("c"));
  const std::string first = body.substr(0, body.size() - 3);
  const std::size_t used = reader.feed(first);
  EXPECT_LT(used, first.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  const std::string rest = body.substr(used);
  EXPECT_EQ(reader.feed(rest), rest.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b", "c"}));
  reader.finish();
  model::ModelAnswer a = reader.take();
  EXPECT_EQ(a.text, "abc");
  EXPECT_EQ(a.toolCalls, std::vector<model::ToolCall>{call("A", "t", "{}")});
  EXPECT_EQ(a.stopReason, "tool_calls");
}

}  // namespace
}  // namespace tl::testing
