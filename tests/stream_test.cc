// Stream translation: the events of each chunk (accumulator and
// translation in memory) and what stream() returns for the same chunks
// served by the fake model service through the real client.
#include "model/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/model_client.h"
#include "model_fixture.h"

namespace tl::testing {
namespace {

using F = FakeModel;

// Builders for the expected events. Each sets the fields that belong to its kind and leaves the
// others at their defaults, which the comparison with real events relies on.
StreamEvent textDelta(std::string t) {
  StreamEvent e;
  e.kind = StreamEventKind::TextDelta;
  e.text = std::move(t);
  return e;
}
StreamEvent toolUse(std::string id, std::string name, std::string input) {
  StreamEvent e;
  e.kind = StreamEventKind::ToolUse;
  e.toolCall = ToolCall{std::move(id), std::move(name), std::move(input)};
  return e;
}
StreamEvent endTurn(std::string reason) {
  StreamEvent e;
  e.kind = StreamEventKind::EndTurn;
  e.stopReason = std::move(reason);
  return e;
}
// The same call as it appears in a final result, without an event around it.
ToolCall call(std::string id, std::string name, std::string input) {
  return ToolCall{std::move(id), std::move(name), std::move(input)};
}

std::string_view kindName(StreamEventKind kind) {
  // There is no default label, so a compiler can warn when a new kind is not handled. The return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case StreamEventKind::TextDelta: return "text_delta";
    case StreamEventKind::ToolUse: return "tool_use";
    case StreamEventKind::EndTurn: return "end_turn";
  }
  return "?";
}

// Used in failure messages. The fields of all kinds are joined without asking which one applies,
// since the unused ones are empty: endTurn("stop") shows as "[ end_turn(  stop) ]".
std::string show(const std::vector<StreamEvent>& events) {
  std::string s = "[";
  for (const auto& e : events) {
    s += " " + std::string(kindName(e.kind)) + "(" + e.text + e.toolCall.id + " " + e.toolCall.name + " " +
         e.toolCall.arguments + e.stopReason + ")";
  }
  return s + " ]";
}

// One table serves two tests. EventsPerChunk checks the events of each chunk, while StreamResults
// checks text, calls and stopReason as the outcome of the whole stream.
struct TranslationCase {
  const char* name;
  std::vector<std::string> chunks;
  // Must be as long as chunks; an empty inner list means that the chunk produces no event.
  std::vector<std::vector<StreamEvent>> events;  // per chunk
  std::string text;
  std::vector<ToolCall> calls;
  std::string stopReason;
};

// A tool call is reported when a later chunk moves on from it, not when its last fragment arrives.
// In the first case chunk 1 opens A, chunk 2 brings its arguments, and chunk 3 reports A because
// it opens B. Chunk 4 completes B, and the finish chunk reports B before the end of the turn.
std::vector<TranslationCase> translationCases() {
  const std::string argsA = R"({"venue":"fx"})";
  // An accepted delta with nothing in it also moves on from an open call, as the empty list near
  // the end shows, but a chunk without choices does not. A finish reason that shares a chunk with
  // a fragment leaves the call open, so no event reports it and it appears in the final result
  // alone. Calls at index 1000000 or -1 are dropped, while text counts whatever the index of its
  // choice.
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

TEST(Translation, EventsPerChunk) {
  for (const auto& c : translationCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.chunks.size(), c.events.size());
    // One accumulator serves the whole case, as what a chunk yields depends on those before it.
    ChunkAccumulator acc;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      Chunk ch;
      ASSERT_TRUE(json::decode(c.chunks[i], ch)) << c.chunks[i];
      // The chunk must be added before it is translated, because the translation reads from the
      // accumulator which call has just finished.
      acc.add(ch);
      std::vector<StreamEvent> got;
      translateChunkEvent(acc, ch, got);
      EXPECT_EQ(got, c.events[i]) << "chunk " << i + 1 << ": got " << show(got) << ", want " << show(c.events[i]);
    }
  }
}

TEST(Translation, ToolCallsAreReportedOnceAndWhole) {
  auto collect = [](const std::vector<std::string>& chunks) {
    StreamCollector c;
    for (const auto& text : chunks) {
      Chunk ch;
      EXPECT_TRUE(json::decode(text, ch)) << text;
      c.add(ch);
    }
    // Picks up a call that is still open when the chunks run out.
    c.finish();
    return c;
  };
  // A call resumed again and again after empty deltas: one call, whole.
  const std::string piece(100000, 'x');
  std::vector<std::string> chunks = {F::toolCallChunk(0, "A", "big", "\"")};
  std::string args = "\"";
  // Each empty delta closes the call and each piece resumes it, so it is reported about fifty
  // times with growing arguments. The arguments come to 5,000,002 bytes, under the limit of
  // 8,388,608, whereas the reported lengths add up to well over 100 million. The limit must
  // therefore count each fragment once.
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(F::chunk("{}"));
    chunks.push_back(F::toolCallChunk(0, "", "", piece));
    args += piece;
  }
  chunks.push_back(F::toolCallChunk(0, "", "", "\""));
  args += "\"";
  chunks.push_back(F::finishChunk("tool_calls"));
  auto c = collect(chunks);
  ASSERT_FALSE(c.error());
  // The repeated reports must merge into a single entry holding the longest version.
  EXPECT_EQ(c.result().toolCalls, (std::vector<ToolCall>{call("A", "big", args)}));

  // Arguments over 8 MiB in one answer fail it; below, they do not.
  std::vector<std::string> big = {F::toolCallChunk(0, "A", "a", std::string(5 << 20, 'y')),
                                  F::toolCallChunk(1, "B", "b", std::string(3 << 20, 'z'))};
  // 5 MiB and 3 MiB make exactly 8 MiB, which is still accepted.
  EXPECT_FALSE(collect(big).error());
  // Two more bytes pass the limit although neither call reaches it alone, so the sum over the
  // answer is what counts.
  big.push_back(F::toolCallChunk(1, "", "", "zz"));
  auto over = collect(big);
  ASSERT_TRUE(over.error());
  EXPECT_EQ(over.error()->text(), "openai: tool call arguments over 8 MiB in one answer");
}

TEST_F(ModelTest, StreamResults) {
  ModelClient mc = client();
  for (const auto& c : translationCases()) {
    SCOPED_TRACE(c.name);
    // The answer has to be queued before the request that will receive it.
    fake_.push(Answer::chunks(c.chunks));
    // The sink takes every other offered fragment at once; the rest, and
    // what follows them in their piece, are delivered in order afterwards.
    std::vector<std::string> fragments;
    int offers = 0;
    TextSink sink;
    // The 1st, 3rd and 5th offers are taken and those between are refused. A refused fragment must
    // come back through deliver, so one that is lost, doubled or out of order shows up in
    // fragments. The view is copied into a string, since its text belongs to the caller.
    sink.offer = [&](std::string_view t) {
      if (offers++ % 2 == 1) return false;
      fragments.emplace_back(t);
      return true;
    };
    // Both callbacks append to the same vector by reference; it outlives them because run()
    // returns only when the stream is done.
    sink.deliver = [&](std::string t) -> Task<void> {
      fragments.push_back(std::move(t));
      co_return;
    };
    auto r = testing::run(stream(Context::background(), mc, simpleRequest(), sink));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->toolCalls, c.calls);
    EXPECT_EQ(r->stopReason, c.stopReason);
    // The expected fragments are the text events of the table, so the boundaries between fragments
    // are checked as well as the joined text.
    std::vector<std::string> want;
    for (const auto& evs : c.events) {
      for (const auto& e : evs) {
        if (e.kind == StreamEventKind::TextDelta) want.push_back(e.text);
      }
    }
    EXPECT_EQ(fragments, want);
  }
}

TEST_F(ModelTest, StreamWithoutCallback) {
  fake_.push(Answer::chunks({F::textChunk("a"), F::textChunk("b"), F::finishChunk("stop")}));
  ModelClient mc = client();
  // Neither callback is set in this sink, and the text must still be collected into the result.
  auto r = testing::run(stream(Context::background(), mc, simpleRequest(), TextSink{}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "ab");
  EXPECT_EQ(r->stopReason, "stop");
}

TEST_F(ModelTest, StreamTokenUsage) {
  ModelClient mc = client();
  const std::string nullUsage = R"({"id":"chatcmpl-1","choices":[],"usage":null})";
  // Usage that cannot be read must not fail the stream; it merely leaves the result without
  // counts.
  const std::string oddUsage = R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":"many"}})";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<ChunkUsage> usage;
  };
  // 812 and 24 are the counts that F::usageChunk() carries. In the third case usage comes before
  // the finish reason, so its place in the stream must not matter.
  const Case cases[] = {
      {"none asked for", {F::textChunk("a"), F::finishChunk("stop")}, std::nullopt},
      {"the usage chunk last", {F::textChunk("a"), F::finishChunk("stop"), F::usageChunk()}, ChunkUsage{812, 24}},
      // A null after the counts (the chunk record is reused) keeps them.
      {"null after the counts", {F::textChunk("a"), F::usageChunk(), nullUsage, F::finishChunk("stop")}, ChunkUsage{812, 24}},
      {"counts that are not numbers", {F::textChunk("a"), F::finishChunk("stop"), oddUsage}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(Answer::chunks(c.chunks));
    auto r = testing::run(stream(Context::background(), mc, simpleRequest(), TextSink{}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "a");
    EXPECT_EQ(r->stopReason, "stop");
    // Fatal on a mismatch, because the lines below read through both optionals.
    ASSERT_EQ(r->usage.has_value(), c.usage.has_value());
    if (c.usage) {
      EXPECT_EQ(r->usage->promptTokens, c.usage->promptTokens);
      EXPECT_EQ(r->usage->completionTokens, c.usage->completionTokens);
    }
  }
}

TEST_F(ModelTest, StreamFailingAfterSomeText) {
  struct Case {
    const char* name;
    Answer answer;
    // The error of a cut connection is not pinned to a wording, whereas the other two cases have a
    // fixed text.
    std::string error;  // empty: any text
  };
  std::vector<Case> cases;
  // The three cases send the same text with a tool call in between and differ in how the stream
  // breaks: the connection ends, the service sends an error event, or an event holds incomplete
  // JSON.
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
  ModelClient mc = client();
  // The reference is not const because the answer is moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push(std::move(c.answer));
    std::vector<std::string> fragments;
    // Without an offer callback the fragments have to go through deliver.
    TextSink sink;
    sink.deliver = [&](std::string t) -> Task<void> {
      fragments.push_back(std::move(t));
      co_return;
    };
    auto r = testing::run(stream(Context::background(), mc, simpleRequest(), sink));
    // Text that came before the failure has already reached the sink and stays there, although the
    // result is an error. A caller must be ready for both.
    EXPECT_EQ(fragments, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(Translation, AccumulatorState) {
  auto decoded = [](const std::string& s) {
    Chunk c;
    EXPECT_TRUE(json::decode(s, c));
    return c;
  };
  using Kind = ChunkAccumulator::ResponseKind;
  ChunkAccumulator acc;
  EXPECT_TRUE(acc.add(decoded(F::textChunk("x"))));
  EXPECT_EQ(acc.id(), F::kId);
  EXPECT_EQ(acc.responseState(0), (ChunkAccumulator::ResponseState{Kind::Content, 0}));
  // Starting at index 2 creates the entries below it too. The move from text to a tool call
  // finishes the content, so justFinished() names Content and there is no finished call to return.
  EXPECT_TRUE(acc.add(decoded(F::toolCallChunk(2, "C", "c", "{"))));
  EXPECT_EQ(acc.responseState(0), (ChunkAccumulator::ResponseState{Kind::ToolCall, 2}));
  EXPECT_EQ(acc.justFinished().kind, Kind::Content);
  EXPECT_FALSE(acc.finishedToolCall());
  ASSERT_NE(acc.toolCalls(0), nullptr);
  EXPECT_EQ(acc.toolCalls(0)->size(), 3u);  // entries 0 and 1 stay empty
  EXPECT_EQ((*acc.toolCalls(0))[0], ToolCall{});

  // The first chunk set the id of the answer, so one with another id is rejected and leaves the
  // state as it was.
  EXPECT_FALSE(acc.add(decoded(F::finishChunk("stop", "another"))));
  EXPECT_EQ(acc.responseState(0).kind, Kind::ToolCall);

  // The finish reason comes in the same chunk as the last fragment and does not close the call;
  // the refusal after it does.
  EXPECT_TRUE(acc.add(decoded(F::toolCallChunk(2, "", "", "}", "tool_calls"))));
  EXPECT_FALSE(acc.finishedToolCall());
  EXPECT_TRUE(acc.add(decoded(F::refusalChunk("no"))));
  ASSERT_NE(acc.finishedToolCall(), nullptr);
  EXPECT_EQ(acc.justFinished().index, 2);
  // The fragments "{" and "}" from two chunks are joined, and the id and name from the first are
  // kept.
  EXPECT_EQ(*acc.finishedToolCall(), (ToolCall{"C", "c", "{}"}));
  EXPECT_EQ(acc.responseState(0).kind, Kind::Refusal);
  // Each added chunk clears the report, a rejected one too.
  EXPECT_FALSE(acc.add(decoded(F::finishChunk("stop", "another"))));
  EXPECT_FALSE(acc.finishedToolCall());
  EXPECT_EQ(acc.justFinished().kind, Kind::None);
}

}  // namespace
}  // namespace tl::testing
