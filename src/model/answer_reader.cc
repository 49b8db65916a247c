#include "model/answer_reader.h"

#include <utility>

#include <fmt/format.h>

#include "json/json.h"

namespace tl::model {

namespace {

// Whether i is in [0, limit).
bool inRange(std::int64_t i, std::int64_t limit) { return i >= 0 && i < limit; }

}  // namespace

AnswerReader::AnswerReader(FragmentHandler onFragment) : onFragment_(std::move(onFragment)) {}

std::size_t AnswerReader::settle(std::size_t used) {
  if (!error_ && sse_.error()) error_ = *sse_.error();
  return error_ ? 0 : used;
}

void AnswerReader::finish() {
  sse_.finish();
  if (error_) return;
  if (!inRange(lastChoice_, static_cast<std::int64_t>(choices_.size()))) return;
  const ProducingState open = choices_[static_cast<std::size_t>(lastChoice_)].state;
  if (open.what != Producing::ToolCall) return;
  if (const ToolCall* call = toolCall(lastChoice_, open.index)) report(lastChoice_, open.index, *call);
}

// Stop at "[DONE]" (what follows is read and ignored) and when the answer
// fails. Nothing of a chunk counts before its fragment is taken: a chunk
// left for later counts once, when it is read again.
AnswerReader::Step AnswerReader::prepare(const SseEvent& e) {
  if (e.data.starts_with("[DONE]")) {
    done_ = true;
    return Step::Stop;
  }
  // The chunk is reused: a member that is absent or null in this event
  // must not keep the value of the last one.
  chunk_.id.clear();
  chunk_.choices.clear();
  chunk_.error.reset();
  chunk_.usage.reset();
  auto r = json::decode(e.data, chunk_);
  if (chunk_.error.present() && chunk_.error.view() != "null") {
    error_ = Error("received error while streaming: " + streamErrorMessage(chunk_.error.view()));
    return Step::Stop;
  }
  if (!r) {
    error_ = std::move(r.error());
    return Step::Stop;
  }
  sameCompletion_ = answer_.id.empty() || chunk_.id == answer_.id;
  if (sameCompletion_ && argumentBytes_ + argumentBytesOf(chunk_) > kMaxArgumentBytes) {
    error_ = Error(fmt::format("openai: tool call arguments over {} MiB in one answer", kMaxArgumentBytes >> 20));
    return Step::Stop;
  }
  const bool hasFragment =
      !chunk_.choices.empty() && chunk_.choices.front().delta.content && !chunk_.choices.front().delta.content->empty();
  return hasFragment ? Step::Offer : Step::Count;
}

std::size_t AnswerReader::argumentBytesOf(const Chunk& chunk) {
  std::size_t n = 0;
  for (const ChunkChoice& c : chunk.choices) {
    if (!inRange(c.index, kMaxChoices) || !c.delta.toolCalls) continue;
    for (const ChunkToolCall& f : *c.delta.toolCalls) {
      if (inRange(f.index, kMaxToolCalls)) n += f.function.arguments.size();
    }
  }
  return n;
}

// A present but empty "tool_calls" list has no index to name, so it counts
// as a delta without any of the three.
AnswerReader::ProducingState AnswerReader::producing(const ChunkDelta& d) {
  if (d.content) return {Producing::Content, 0};
  if (d.refusal) return {Producing::Refusal, 0};
  if (d.toolCalls && !d.toolCalls->empty()) return {Producing::ToolCall, d.toolCalls->front().index};
  return {Producing::Finished, 0};
}

void AnswerReader::count() {
  const Chunk& chunk = chunk_;
  const ChunkChoice* first = chunk.choices.empty() ? nullptr : &chunk.choices.front();
  if (chunk.usage.present() && chunk.usage.view() != "null") {
    // Counts that do not read as counts are dropped, never the answer.
    ChunkUsage usage;
    if (json::decode(chunk.usage.view(), usage)) answer_.usage = usage;
  }
  if (answer_.id.empty()) answer_.id = chunk.id;

  // What the first choice moved away from with this chunk, and its choice.
  ProducingState finished;
  std::int64_t finishedChoice = 0;
  if (sameCompletion_) {
    gatherToolCalls(chunk);
    if (first && inRange(first->index, kMaxChoices)) {
      ProducingState next = producing(first->delta);
      ProducingState& current = choices_[static_cast<std::size_t>(first->index)].state;
      if (next != current) {
        finished = current;
        finishedChoice = first->index;
      }
      current = next;
    }
  }
  if (!first) return;
  if (inRange(first->index, kMaxChoices)) lastChoice_ = first->index;
  if (first->delta.content) answer_.text.append(*first->delta.content);
  if (finished.what == Producing::ToolCall) {
    if (const ToolCall* call = toolCall(finishedChoice, finished.index)) report(finishedChoice, finished.index, *call);
  }
  if (!first->finishReason.empty()) answer_.stopReason = first->finishReason;
}

void AnswerReader::gatherToolCalls(const Chunk& chunk) {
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
      if (!f.id.empty()) tc.id = f.id;
      tc.name.append(f.function.name);
      tc.arguments.append(f.function.arguments);
      argumentBytes_ += f.function.arguments.size();
    }
  }
}

const ToolCall* AnswerReader::toolCall(std::int64_t choice, std::int64_t index) const {
  if (!inRange(choice, static_cast<std::int64_t>(choices_.size()))) return nullptr;
  const auto& calls = choices_[static_cast<std::size_t>(choice)].toolCalls;
  if (!inRange(index, static_cast<std::int64_t>(calls.size()))) return nullptr;
  return &calls[static_cast<std::size_t>(index)];
}

void AnswerReader::report(std::int64_t choice, std::int64_t index, const ToolCall& call) {
  for (const Reported& r : reported_) {
    if (r.choice == choice && r.index == index) {
      answer_.toolCalls[r.at] = call;
      return;
    }
  }
  reported_.push_back({choice, index, answer_.toolCalls.size()});
  answer_.toolCalls.push_back(call);
}

std::string streamErrorMessage(std::string_view raw) {
  json::Value v;
  if (json::decode(raw, v)) {
    if (v.isString()) return v.asString();
    if (v.isMap()) {
      const auto& m = v.asMap();
      auto it = m.find("message");
      if (it != m.end() && it->second.isString() && !it->second.asString().empty()) return it->second.asString();
    }
  }
  return std::string(raw);
}

}  // namespace tl::model
