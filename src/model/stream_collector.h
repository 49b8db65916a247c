// The fold of a streamed chat completion's chunks into its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/chunk.h"
#include "model/chunk_accumulator.h"

namespace tl {

// What one streamed call gave.
struct StreamResult {
  std::string text;                 // the assistant's text, all fragments joined
  std::vector<ToolCall> toolCalls;  // in the order in which they finished
  std::string stopReason;           // the last finish_reason seen, empty when none
  std::optional<ChunkUsage> usage;  // the last token counts the stream gave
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
  void report(std::int64_t choice, std::int64_t index, ToolCall call);

  TextCallback textCallback_;
  ChunkAccumulator acc_;
  std::vector<StreamEvent> events_;
  StreamResult result_;
  // Where each reported call is in result_.toolCalls, by choice and index.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> reported_;
  std::int64_t lastChoice_ = 0;  // the first choice of the last chunk
  std::optional<Error> error_;
};

}  // namespace tl
