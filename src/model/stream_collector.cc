/*
 * Folds chunks into one result: add() passes each chunk to the accumulator, then turns it into
 * events that extend the text, set the stop reason or record a finished tool call. The first error
 * sticks, and later chunks are ignored. finish() belongs after the last add() and before take().
 */
#include "model/stream_collector.h"

#include <utility>

#include <fmt/format.h>

namespace tl {

void StreamCollector::add(const Chunk& chunk) {
  if (error_) return;
  if (chunk.usage.present() && chunk.usage.view() != "null") {
    // Counts that do not read as counts are dropped, never the answer.
    ChunkUsage usage;
    if (json::decode(chunk.usage.view(), usage)) result_.usage = usage;
  }
  acc_.add(chunk);  // a rejected chunk still gives its text and finish reason
  // Checked before the events, so the chunk that crosses the limit adds no text.
  if (acc_.argumentBytes() > kMaxArgumentBytes) {
    error_ = Error(fmt::format("openai: tool call arguments over {} MiB in one answer", kMaxArgumentBytes >> 20));
    return;
  }
  if (!chunk.choices.empty() && inRange(chunk.choices.front().index, ChunkAccumulator::kMaxChoices)) {
    lastChoice_ = chunk.choices.front().index;
  }
  events_.clear();
  translateChunkEvent(acc_, chunk, events_);
  for (StreamEvent& e : events_) {
    switch (e.kind) {
      case StreamEventKind::EndTurn:
        result_.stopReason = std::move(e.stopReason);
        break;
      case StreamEventKind::ToolUse:
        report(acc_.justFinishedChoice(), acc_.justFinished().index, std::move(e.toolCall));
        break;
      case StreamEventKind::TextDelta:
        result_.text.append(e.text);
        if (textCallback_) textCallback_(e.text);
        break;
    }
  }
}

// Keyed by choice and index: reports of (0,0), (0,1) and (0,0) again leave two calls, the first
// one overwritten.
void StreamCollector::report(std::int64_t choice, std::int64_t index, ToolCall call) {
  auto key = std::make_pair(choice, index);
  for (const auto& [k, at] : reported_) {
    if (k == key) {
      result_.toolCalls[at] = std::move(call);
      return;
    }
  }
  reported_.emplace_back(key, result_.toolCalls.size());
  result_.toolCalls.push_back(std::move(call));
}

void StreamCollector::finish() {
  if (error_) return;
  ChunkAccumulator::ResponseState open = acc_.responseState(lastChoice_);
  // A last choice that is not in a tool call has nothing left to report.
  if (open.kind != ChunkAccumulator::ResponseKind::ToolCall) return;
  const auto* calls = acc_.toolCalls(lastChoice_);
  if (!calls || !inRange(open.index, static_cast<std::int64_t>(calls->size()))) return;
  const auto& tc = (*calls)[static_cast<std::size_t>(open.index)];
  report(lastChoice_, open.index, tc);
}

}  // namespace tl
