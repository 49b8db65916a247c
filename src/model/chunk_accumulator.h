// The translation of a streamed chat completion's chunks into what a turn
// needs: text fragments, finished tool calls and the stop reason.
//
// Tool calls arrive in fragments spread over many chunks. ChunkAccumulator
// puts them together and reports a tool call as finished at the moment the
// stream moves on from it; translateChunkEvent turns each chunk, together
// with that report, into at most three StreamEvent records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/chat_request.h"
#include "model/chunk.h"

namespace tl {

// Whether i is in [0, limit).
inline bool inRange(std::int64_t i, std::int64_t limit) { return i >= 0 && i < limit; }

enum class StreamEventKind : std::uint8_t { TextDelta, ToolUse, EndTurn };

// One thing a chunk says; only the fields of its kind are filled.
struct StreamEvent {
  StreamEventKind kind = StreamEventKind::TextDelta;
  std::string text;        // TextDelta: one fragment of the assistant's text
  ToolCall toolCall;       // ToolUse: the call, its argument fragments joined unchanged
  std::string stopReason;  // EndTurn: the choice's finish_reason, unchanged

  bool operator==(const StreamEvent&) const = default;
};

// The state of one streamed completion: the completion id, the tool calls
// gathered per choice, and per choice what the answer is producing at the
// moment (text, refusal, a tool call, nothing), so that the move away from a
// tool call can be seen.
class ChunkAccumulator {
 public:
  enum class ResponseKind { None, Content, Refusal, ToolCall, Finished };

  struct ResponseState {
    ResponseKind kind = ResponseKind::None;
    std::int64_t index = 0;  // the tool-call index for ToolCall, else 0
    bool operator==(const ResponseState&) const = default;
  };

  // Choice and tool-call indexes outside [0, limit) are not accumulated: the
  // lists grow to fit an index, and an index from the wire must not be
  // able to make them grow without bound.
  static constexpr std::int64_t kMaxChoices = 64;
  static constexpr std::int64_t kMaxToolCalls = 1024;

  // Adds a chunk. A chunk whose id differs from the first accepted chunk's
  // is rejected (false): nothing of it is kept and no state changes, but the
  // report of the previous chunk's finished tool call is cleared all the same.
  bool add(const Chunk& chunk);

  // The tool call that the last added chunk finished, with the arguments
  // gathered so far (its index is justFinished().index); null when none
  // finished. Valid until the next add.
  const ToolCall* finishedToolCall() const;

  const std::string& id() const { return id_; }
  // The tool calls of a choice by tool-call index (entries no fragment reached stay empty).
  const std::vector<ToolCall>* toolCalls(std::int64_t choice) const;
  // What a choice is producing now.
  ResponseState responseState(std::int64_t choice) const;
  // The state that the last added chunk moved away from (kind None when none),
  // and the choice it belongs to.
  ResponseState justFinished() const { return justFinished_; }
  std::int64_t justFinishedChoice() const { return justFinishedChoice_; }
  // Bytes of tool-call arguments gathered so far, all calls together.
  std::size_t argumentBytes() const { return argumentBytes_; }

 private:
  struct Choice {
    std::vector<ToolCall> toolCalls;
    ResponseState state;
  };

  std::string id_;
  std::vector<Choice> choices_;
  ResponseState justFinished_;
  std::int64_t justFinishedChoice_ = 0;
  std::size_t argumentBytes_ = 0;
};

// The events of one chunk that the accumulator already holds: at most three,
// in the order text_delta, tool_use, end_turn. Only the first choice counts.
// They are appended to events, which is not cleared.
void translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk, std::vector<StreamEvent>& events);

}  // namespace tl
