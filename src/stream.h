// The chunks of a streamed chat completion, as far as the service reads them,
// and their translation into what a turn needs: text fragments, finished
// tool calls and the stop reason.
//
// Tool calls arrive in fragments spread over many chunks. ChunkAccumulator
// puts them together and reports a tool call as finished at the moment the
// stream moves on from it; translateChunkEvent turns each chunk, together
// with that report, into at most three StreamEvent records; stream() runs one
// streamed call and folds the events into its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "error.h"
#include "json/json.h"
#include "loop.h"

namespace tl {

struct ChunkFunction {
  std::string name;
  std::string arguments;
};

struct ChunkToolCall {
  std::int64_t index = 0;
  std::string id;
  ChunkFunction function;
};

struct ChunkDelta {
  // A string, or absent/null: the difference matters to the classification.
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<std::vector<ChunkToolCall>> toolCalls;
};

struct ChunkChoice {
  std::int64_t index = 0;
  ChunkDelta delta;
  std::string finishReason;
};

struct Chunk {
  std::string id;
  std::vector<ChunkChoice> choices;
  // The "error" member of an event that reports a failure instead of
  // carrying a chunk; absent (or the text "null") in a chunk.
  json::Raw error;
};

}  // namespace tl

template <>
struct tl::json::Shape<tl::ChunkFunction> {
  static constexpr Field<ChunkFunction> kFields[] = {
      field<&ChunkFunction::name>("name"),
      field<&ChunkFunction::arguments>("arguments"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkToolCall> {
  static constexpr Field<ChunkToolCall> kFields[] = {
      field<&ChunkToolCall::index>("index"),
      field<&ChunkToolCall::id>("id"),
      field<&ChunkToolCall::function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkDelta> {
  static constexpr Field<ChunkDelta> kFields[] = {
      field<&ChunkDelta::content>("content"),
      field<&ChunkDelta::refusal>("refusal"),
      field<&ChunkDelta::toolCalls>("tool_calls"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkChoice> {
  static constexpr Field<ChunkChoice> kFields[] = {
      field<&ChunkChoice::index>("index"),
      field<&ChunkChoice::delta>("delta"),
      field<&ChunkChoice::finishReason>("finish_reason"),
  };
};

template <>
struct tl::json::Shape<tl::Chunk> {
  static constexpr Field<Chunk> kFields[] = {
      field<&Chunk::id>("id"),
      field<&Chunk::choices>("choices"),
      field<&Chunk::error>("error"),
  };
};

namespace tl {

class ModelClient;
struct ChatRequest;

// The kind of a StreamEvent: "text_delta", "tool_use" or "end_turn".
using streamEventKind = std::string;

inline constexpr std::string_view streamEventTextDelta = "text_delta";
inline constexpr std::string_view streamEventToolUse = "tool_use";
inline constexpr std::string_view streamEventEndTurn = "end_turn";

// One thing a chunk says; only the fields of its kind are filled.
struct StreamEvent {
  streamEventKind kind;
  std::string text;        // text_delta: one fragment of the assistant's text
  std::string toolUseId;   // tool_use: the call id the model service gave
  std::string toolName;    // tool_use: the tool's name
  json::Raw toolInput;     // tool_use: all argument fragments joined, unchanged
  std::string stopReason;  // end_turn: the choice's finish_reason, unchanged

  bool operator==(const StreamEvent&) const = default;
};

// A finished tool call, as stream() returns it.
struct toolUseEvent {
  std::string toolUseId;
  std::string toolName;
  json::Raw toolInput;

  bool operator==(const toolUseEvent&) const = default;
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

  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
  };

  struct FinishedToolCall {
    std::int64_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const FinishedToolCall&) const = default;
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

  // The tool call that the last added chunk finished, if any, with the
  // arguments gathered so far.
  std::optional<FinishedToolCall> finishedToolCall() const;
  // The same without copying; null when none finished. Valid until the next add.
  const ToolCall* finishedToolCallRef() const;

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
std::vector<StreamEvent> translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk);
// The same, appended to events (which is not cleared).
void translateChunkEvent(const ChunkAccumulator& acc, const Chunk& chunk, std::vector<StreamEvent>& events);

// What one streamed call gave.
struct StreamResult {
  std::string text;                     // the assistant's text, all fragments joined
  std::vector<toolUseEvent> toolCalls;  // in the order in which they finished
  std::string stopReason;               // the last finish_reason seen, empty when none
};

using TextCallback = std::function<void(std::string_view)>;

// The fold of stream() over the chunks of one call: accumulates, translates
// and gathers; each text fragment goes to the callback before add returns.
// Usable on chunks from any source (the benchmark feeds it from memory).
//
// A tool call is in the result once, with its whole arguments: a call that
// the stream moved away from and later went back to replaces its earlier
// report (same place, arguments now complete), and a call still open when
// the stream ends is reported by finish(). Arguments of more than
// kMaxArgumentBytes in all fail the answer.
class StreamCollector {
 public:
  static constexpr std::size_t kMaxArgumentBytes = 8 << 20;

  explicit StreamCollector(TextCallback textCallback = {}) : textCallback_(std::move(textCallback)) {}

  void add(const Chunk& chunk);
  // The stream ended without an error: reports a tool call still open.
  void finish();
  // Why the answer cannot be used, if it cannot.
  const std::optional<Error>& error() const { return error_; }
  const StreamResult& result() const { return result_; }
  StreamResult take() { return std::move(result_); }

 private:
  void report(std::int64_t choice, std::int64_t index, toolUseEvent call);

  TextCallback textCallback_;
  ChunkAccumulator acc_;
  std::vector<StreamEvent> events_;
  StreamResult result_;
  // Where each reported call is in result_.toolCalls, by choice and index.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> reported_;
  std::int64_t lastChoice_ = 0;  // the first choice of the last chunk
  std::optional<Error> error_;
};

// Where stream() sends each text fragment as it arrives. offer takes a
// fragment at once when it can (false when it cannot: the outbound queue is
// full, say); a fragment it does not take, and every fragment after it,
// goes to deliver instead, which may wait, once the piece of the answer
// that holds it has been read. Either may be empty (deliver alone takes
// every fragment; neither: fragments are only gathered into the result).
struct TextSink {
  std::function<bool(std::string_view)> offer;
  std::function<Task<void>(std::string)> deliver;
};

// One streamed call: the request through the client, bound to the context;
// each text fragment goes to the sink (when there is one) as soon as the
// piece of the answer that holds it has been read. On failure only the
// error comes back; fragments already passed to the sink stay passed.
Task<Result<StreamResult>> stream(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                  TextSink onText);

}  // namespace tl
