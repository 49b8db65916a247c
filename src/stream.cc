/*
 * Turns the chunks of a streamed answer into text, finished tool calls and a stop reason. stream()
 * opens the request and feeds each parsed chunk to a StreamCollector, which first adds it to the
 * ChunkAccumulator and then has translateChunkEvent read both. That order matters, because a tool
 * call counts as finished only through the state change the accumulator has just noted. Text
 * leaves through the sink while the answer is still arriving; tool calls and the stop reason are
 * returned at the end.
 */
#include "stream.h"

#include <utility>

#include <fmt/format.h>

#include "model_client.h"

namespace tl {

namespace {

using ResponseKind = ChunkAccumulator::ResponseKind;
using ResponseState = ChunkAccumulator::ResponseState;

// Half-open range: with a limit of 64, 0 and 63 pass, -1 and 64 do not. Ruling out negatives first
// keeps the later casts to size_t from wrapping to huge indexes.
bool inRange(std::int64_t i, std::int64_t limit) { return i >= 0 && i < limit; }

// What the first choice's delta is producing. A present but empty
// "tool_calls" list has no index to name, so it counts as a delta without
// any of the three.
ResponseState classify(const ChunkDelta& d) {
  // Presence decides, not length, and the order sets the priority: content "" beside a tool call
  // still classifies as Content. For tool calls the first fragment alone names the index.
  if (d.content) return {ResponseKind::Content, 0};
  if (d.refusal) return {ResponseKind::Refusal, 0};
  if (d.toolCalls && !d.toolCalls->empty()) return {ResponseKind::ToolCall, d.toolCalls->front().index};
  return {ResponseKind::Finished, 0};
}

}  // namespace

// Works in two passes: fragments are stored first, then the first choice's state is compared, so
// that a call's text is up to date when its end is noted.
bool ChunkAccumulator::add(const Chunk& chunk) {
  justFinished_ = ResponseState{};
  justFinishedChoice_ = 0;

  // An empty id leaves the choice of id open: after "", "a", "b" the first two chunks are
  // accepted, "a" becomes the id and "b" is rejected.
  if (id_.empty()) {
    id_ = chunk.id;
  } else if (chunk.id != id_) {
    return false;
  }

  for (const ChunkChoice& c : chunk.choices) {
    if (!inRange(c.index, kMaxChoices)) continue;
    auto ci = static_cast<std::size_t>(c.index);
    // Done even for a choice without tool calls, because the state step below indexes this entry
    // without checking the size again.
    if (choices_.size() <= ci) choices_.resize(ci + 1);
    if (!c.delta.toolCalls) continue;
    auto& calls = choices_[ci].toolCalls;
    for (const ChunkToolCall& f : *c.delta.toolCalls) {
      if (!inRange(f.index, kMaxToolCalls)) continue;
      auto ti = static_cast<std::size_t>(f.index);
      if (calls.size() <= ti) calls.resize(ti + 1);
      ToolCall& tc = calls[ti];
      // The id is replaced whole, while name and arguments grow by pieces: {"a": followed by 1}
      // gives {"a":1}.
      if (!f.id.empty()) tc.id = f.id;
      tc.name.append(f.function.name);
      tc.arguments.append(f.function.arguments);
      argumentBytes_ += f.function.arguments.size();
    }
  }

  if (!chunk.choices.empty()) {
    const ChunkChoice& first = chunk.choices.front();
    if (inRange(first.index, kMaxChoices)) {
      auto ci = static_cast<std::size_t>(first.index);
      ResponseState next = classify(first.delta);
      ResponseState& current = choices_[ci].state;
      // Going from tool call 0 to tool call 1 is a change too, as the index is part of the state,
      // and reports call 0. The very first change reports kind None, which readers take as nothing
      // finished.
      if (next != current) {
        justFinished_ = current;
        justFinishedChoice_ = first.index;
      }
      current = next;
    }
  }
  return true;
}

const ChunkAccumulator::ToolCall* ChunkAccumulator::finishedToolCallRef() const {
  if (justFinished_.kind != ResponseKind::ToolCall) return nullptr;
  // The tool call is looked up in the choice that moved away from it (the
  // first choice; with one choice asked for, choice 0).
  const auto* calls = toolCalls(justFinishedChoice_);
  // The state can name a call that was never stored: index 2000 is skipped by the limit above but
  // still classified. The lookup then yields null.
  if (!calls || !inRange(justFinished_.index, static_cast<std::int64_t>(calls->size()))) return nullptr;
  return &(*calls)[static_cast<std::size_t>(justFinished_.index)];
}

std::optional<ChunkAccumulator::FinishedToolCall> ChunkAccumulator::finishedToolCall() const {
  const ToolCall* tc = finishedToolCallRef();
  if (!tc) return std::nullopt;
  return FinishedToolCall{justFinished_.index, tc->id, tc->name, tc->arguments};
}

// Null for a choice no chunk has reached. The pointer refers into the accumulator, so a later add
// that grows the choices can invalidate it.
const std::vector<ChunkAccumulator::ToolCall>* ChunkAccumulator::toolCalls(std::int64_t choice) const {
  if (!inRange(choice, static_cast<std::int64_t>(choices_.size()))) return nullptr;
  return &choices_[static_cast<std::size_t>(choice)].toolCalls;
}

ChunkAccumulator::ResponseState ChunkAccumulator::responseState(std::int64_t choice) const {
  if (!inRange(choice, static_cast<std::int64_t>(choices_.size()))) return {};
  return choices_[static_cast<std::size_t>(choice)].state;
}

// Expects acc to have been given this same chunk just before; the tool_use event comes from acc,
// the other two from the chunk. Empty content changes the state but makes no event.
void translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk, std::vector<StreamEvent>& events) {
  if (chunk.choices.empty()) return;
  const ChunkChoice& first = chunk.choices.front();
  if (first.delta.content && !first.delta.content->empty()) {
    StreamEvent& e = events.emplace_back();
    e.kind = streamEventTextDelta;
    e.text = *first.delta.content;
  }
  if (const auto* tc = acc.finishedToolCallRef()) {
    StreamEvent& e = events.emplace_back();
    e.kind = streamEventToolUse;
    e.toolUseId = tc->id;
    e.toolName = tc->name;
    e.toolInput.assign(tc->arguments);
  }
  if (!first.finishReason.empty()) {
    StreamEvent& e = events.emplace_back();
    e.kind = streamEventEndTurn;
    e.stopReason = first.finishReason;
  }
}

std::vector<StreamEvent> translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk) {
  std::vector<StreamEvent> events;
  translateChunkEvent(acc, chunk, events);
  return events;
}

void StreamCollector::add(const Chunk& chunk) {
  if (error_) return;
  acc_.add(chunk);  // a rejected chunk still gives its text and finish reason
  // Checked before translation, so the chunk that crosses the limit passes on no text. Exactly
  // 8,388,608 bytes still pass; one more fails, and later chunks are ignored.
  if (acc_.argumentBytes() > kMaxArgumentBytes) {
    error_ = Error(fmt::format("openai: tool call arguments over {} MiB in one answer", kMaxArgumentBytes >> 20));
    return;
  }
  // A chunk without choices leaves the earlier value, which finish() needs to find the open call.
  if (!chunk.choices.empty() && inRange(chunk.choices.front().index, ChunkAccumulator::kMaxChoices)) {
    lastChoice_ = chunk.choices.front().index;
  }
  events_.clear();
  translateChunkEvent(acc_, chunk, events_);
  for (StreamEvent& e : events_) {
    if (e.kind == streamEventEndTurn) {
      result_.stopReason = std::move(e.stopReason);
    } else if (e.kind == streamEventToolUse) {
      // The events carry no indexes, so the call's key is taken from the accumulator, which still
      // describes this chunk.
      report(acc_.justFinishedChoice(), acc_.justFinished().index,
             toolUseEvent{std::move(e.toolUseId), std::move(e.toolName), std::move(e.toolInput)});
    } else if (e.kind == streamEventTextDelta) {
      result_.text.append(e.text);
      if (textCallback_) textCallback_(e.text);
    }
  }
}

// With calls (0,0) and (0,1) in places 0 and 1, a second report of (0,0) overwrites place 0 and
// the list stays at two.
void StreamCollector::report(std::int64_t choice, std::int64_t index, toolUseEvent call) {
  auto key = std::make_pair(choice, index);
  for (const auto& [k, at] : reported_) {
    if (k == key) {
      result_.toolCalls[at] = std::move(call);
      return;
    }
  }
  // The size is taken before the push, so it is the place the new call gets.
  reported_.emplace_back(key, result_.toolCalls.size());
  result_.toolCalls.push_back(std::move(call));
}

// Does nothing when a later delta, such as an empty one with the finish reason, already moved the
// state on from the call.
void StreamCollector::finish() {
  if (error_) return;
  ResponseState open = acc_.responseState(lastChoice_);
  if (open.kind != ResponseKind::ToolCall) return;
  const auto* calls = acc_.toolCalls(lastChoice_);
  if (!calls || !inRange(open.index, static_cast<std::int64_t>(calls->size()))) return;
  const auto& tc = (*calls)[static_cast<std::size_t>(open.index)];
  report(lastChoice_, open.index, toolUseEvent{tc.id, tc.name, json::Raw(tc.arguments)});
}

Task<Result<StreamResult>> stream(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                  TextSink onText) {
  // Each fragment is offered to the sink while its piece is parsed; those
  // it cannot take at once are kept, with all that follow them, and handed
  // over (the sink may wait) before the next piece is read.
  std::vector<std::string> fragments;
  // Once one fragment is kept, offer is no longer tried, which preserves order: if "b" of "a",
  // "b", "c" is refused, "c" waits behind it even if there is room by then.
  StreamCollector collector([&](std::string_view text) {
    if (fragments.empty() && onText.offer && onText.offer(text)) return;
    if (onText.deliver) fragments.emplace_back(text);
  });
  ChunkReader::ChunkHandler onChunk = [&collector](const Chunk& chunk) { collector.add(chunk); };
  auto s = co_await client.openChatCompletion(ctx, request, std::move(onChunk));
  if (!s) co_return Unexpected(std::move(s.error()));
  std::function<bool()> busy = [&] { return !fragments.empty() || collector.error().has_value(); };
  for (;;) {
    auto more = co_await s->next(busy);
    // Kept fragments go out before either error is looked at, so text read ahead of a failure
    // still reaches the sink. The list fills only when deliver is set, so the call is valid.
    for (auto& f : fragments) co_await onText.deliver(std::move(f));
    fragments.clear();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (collector.error()) co_return Unexpected(*collector.error());
    if (!*more) break;
  }
  // Reached only on a regular end; a broken stream returns above without reporting its open call.
  collector.finish();
  co_return collector.take();
}

}  // namespace tl
