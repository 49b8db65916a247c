/*
 * Joins the chunks of one streamed completion into whole tool calls and turns each chunk into
 * events. add() stores the fragments, then compares the first choice's new state with its old one;
 * a move away from a tool call marks that call finished. translateChunkEvent() reads this mark, so
 * it must run after add() took the same chunk and before the next.
 */
#include "model/chunk_accumulator.h"

namespace tl {


namespace {

using ResponseKind = ChunkAccumulator::ResponseKind;
using ResponseState = ChunkAccumulator::ResponseState;

// What the first choice's delta is producing. A present but empty
// "tool_calls" list has no index to name, so it counts as a delta without
// any of the three.
ResponseState classify(const ChunkDelta& d) {
  // Content wins even when it is an empty string or tool calls stand beside it; only an absent one
  // lets the later checks decide.
  if (d.content) return {ResponseKind::Content, 0};
  if (d.refusal) return {ResponseKind::Refusal, 0};
  if (d.toolCalls && !d.toolCalls->empty()) return {ResponseKind::ToolCall, d.toolCalls->front().index};
  return {ResponseKind::Finished, 0};
}

}  // namespace

bool ChunkAccumulator::add(const Chunk& chunk) {
  justFinished_ = ResponseState{};
  justFinishedChoice_ = 0;

  // The first non-empty id binds the stream; from then on a chunk with an empty id is rejected
  // too.
  if (id_.empty()) {
    id_ = chunk.id;
  } else if (chunk.id != id_) {
    return false;
  }

  for (const ChunkChoice& c : chunk.choices) {
    if (!inRange(c.index, kMaxChoices)) continue;
    auto ci = static_cast<std::size_t>(c.index);
    if (choices_.size() <= ci) choices_.resize(ci + 1);
    if (!c.delta.toolCalls) continue;
    auto& calls = choices_[ci].toolCalls;
    for (const ChunkToolCall& f : *c.delta.toolCalls) {
      if (!inRange(f.index, kMaxToolCalls)) continue;
      auto ti = static_cast<std::size_t>(f.index);
      if (calls.size() <= ti) calls.resize(ti + 1);
      ToolCall& tc = calls[ti];
      // The id is replaced, while arguments grow: the pieces {"a" and :1} join to {"a":1}.
      if (!f.id.empty()) tc.id = f.id;
      tc.name.append(f.function.name);
      tc.arguments.append(f.function.arguments);
      argumentBytes_ += f.function.arguments.size();
    }
  }

  // The loop above has already grown choices_ to hold this choice. If the state was tool call 0
  // and the delta names call 1, justFinished_ becomes {ToolCall, 0}; another fragment of call 0
  // changes nothing.
  if (!chunk.choices.empty()) {
    const ChunkChoice& first = chunk.choices.front();
    if (inRange(first.index, kMaxChoices)) {
      auto ci = static_cast<std::size_t>(first.index);
      ResponseState next = classify(first.delta);
      ResponseState& current = choices_[ci].state;
      if (next != current) {
        justFinished_ = current;
        justFinishedChoice_ = first.index;
      }
      current = next;
    }
  }
  return true;
}

const ToolCall* ChunkAccumulator::finishedToolCall() const {
  if (justFinished_.kind != ResponseKind::ToolCall) return nullptr;
  // The tool call is looked up in the choice that moved away from it (the
  // first choice; with one choice asked for, choice 0).
  const auto* calls = toolCalls(justFinishedChoice_);
  // classify() keeps the index as received, so one that add() skipped, say 1024, has no entry
  // here.
  if (!calls || !inRange(justFinished_.index, static_cast<std::int64_t>(calls->size()))) return nullptr;
  return &(*calls)[static_cast<std::size_t>(justFinished_.index)];
}

const std::vector<ToolCall>* ChunkAccumulator::toolCalls(std::int64_t choice) const {
  if (!inRange(choice, static_cast<std::int64_t>(choices_.size()))) return nullptr;
  return &choices_[static_cast<std::size_t>(choice)].toolCalls;
}

ChunkAccumulator::ResponseState ChunkAccumulator::responseState(std::int64_t choice) const {
  if (!inRange(choice, static_cast<std::int64_t>(choices_.size()))) return {};
  return choices_[static_cast<std::size_t>(choice)].state;
}

void translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk, std::vector<StreamEvent>& events) {
  if (chunk.choices.empty()) return;
  const ChunkChoice& first = chunk.choices.front();
  if (first.delta.content && !first.delta.content->empty()) {
    StreamEvent& e = events.emplace_back();
    e.kind = StreamEventKind::TextDelta;
    e.text = *first.delta.content;
  }
  // A closing chunk with an empty delta and a finish reason moves the state from ToolCall to
  // Finished, and so yields ToolUse and EndTurn together.
  if (const auto* tc = acc.finishedToolCall()) {
    StreamEvent& e = events.emplace_back();
    e.kind = StreamEventKind::ToolUse;
    e.toolCall = *tc;
  }
  if (!first.finishReason.empty()) {
    StreamEvent& e = events.emplace_back();
    e.kind = StreamEventKind::EndTurn;
    e.stopReason = first.finishReason;
  }
}

}  // namespace tl
