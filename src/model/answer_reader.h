// The reading of a streamed Chat Completions answer: the bytes of its body
// in, what a turn needs out (the text, each fragment of it as it is read, the
// tool calls with their whole arguments, the stop reason, the token counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/chat_request.h"
#include "model/chunk.h"
#include "model/sse_parser.h"

namespace tl::model {

// What one streamed answer gave.
struct ModelAnswer {
  std::string id;                   // the completion's id, as its chunks give it
  std::string text;                 // the assistant's text, all fragments joined
  std::vector<ToolCall> toolCalls;  // in the order in which they finished
  std::string stopReason;           // the last finish_reason seen, empty when none
  std::optional<ChunkUsage> usage;  // the last token counts the answer gave
};

// Reads the body of a streamed Chat Completions answer, in pieces of any
// size, into a ModelAnswer, reporting each text fragment as it is read.
//
// The body's events (SseParser) are chunks: data beginning with "[DONE]"
// ends them (everything after it is ignored); data holding a non-null
// "error" member fails the answer with "received error while streaming:
// MESSAGE"; data that does not decode as a chunk fails it with the decoder's
// error. MESSAGE is the member's "message" text when the member is an object
// holding one (what the usual client libraries show), the member's text when
// it is a string, and its raw JSON otherwise. The event type is not looked at.
//
// Only the first choice of a chunk counts for the text, the stop reason and
// what the answer is producing (text, refusal, a tool call, nothing); the
// tool-call fragments of every choice are gathered. The first chunk with an
// id gives the completion's id: a later chunk with another id (or none) adds
// no tool-call fragments and moves nothing on, but its text, finish reason
// and token counts count.
//
// Tool calls arrive in fragments spread over many chunks. A call is in the
// answer once, with its whole arguments: it is reported when the first
// choice moves on from it; a call the answer later went back to replaces its
// earlier report (same place, arguments now complete), and a call still open
// at the end is reported by finish(). Arguments of more than
// kMaxArgumentBytes in all fail the answer ("openai: tool call arguments over
// 8 MiB in one answer").
class AnswerReader {
 public:
  // Choice and tool-call indexes outside [0, limit) are not gathered: the
  // lists grow to fit an index, and an index from the wire must not be able
  // to make them grow without bound.
  static constexpr std::int64_t kMaxChoices = 64;
  static constexpr std::int64_t kMaxToolCalls = 1024;
  static constexpr std::size_t kMaxArgumentBytes = 8 << 20;

  // Told each non-empty fragment of the assistant's text as soon as its
  // chunk is read, inside feed(), before anything else of the chunk counts.
  // False leaves the chunk unread for now (see feed()).
  using FragmentHandler = std::function<bool(std::string_view)>;

  explicit AnswerReader(FragmentHandler onFragment = {});

  // Feeds a piece of the body; returns how many of its bytes were used.
  // Each fragment goes to onFragment, any callable as bool(std::string_view).
  // Fewer than all bytes are used when it left a chunk: the bytes from that
  // chunk's end on are the caller's to feed again, with what came after
  // them, once it can take the fragment (the chunk is read again then). 0
  // once the answer has failed (error() says why). After "[DONE]" every
  // piece is taken and ignored.
  template <class OnFragment>
  [[nodiscard]] std::size_t feed(std::string_view bytes, OnFragment&& onFragment);
  // The same with the handler given when the reader was made (none: every
  // fragment is taken).
  [[nodiscard]] std::size_t feed(std::string_view bytes) {
    return feed(bytes, [this](std::string_view f) { return !onFragment_ || onFragment_(f); });
  }
  // The end of the body: an unfinished event is dropped, and a tool call
  // still open is reported (unless the answer failed).
  void finish();

  const std::optional<Error>& error() const { return error_; }
  // The answer read so far, for the caller to keep: the last use of the reader.
  ModelAnswer take() { return std::move(answer_); }

 private:
  enum class Producing : std::uint8_t { Nothing, Content, Refusal, ToolCall, Finished };
  // What a choice is producing; index is the tool call's for ToolCall, else 0.
  struct ProducingState {
    Producing what = Producing::Nothing;
    std::int64_t index = 0;
    bool operator==(const ProducingState&) const = default;
  };
  struct Choice {
    std::vector<ToolCall> toolCalls;  // by tool-call index; entries no fragment reached stay empty
    ProducingState state;
  };
  // Where a reported call is in answer_.toolCalls.
  struct Reported {
    std::int64_t choice = 0;
    std::int64_t index = 0;
    std::size_t at = 0;
  };

  // What a choice's delta is producing.
  static ProducingState producing(const ChunkDelta& d);
  // What to do with an event's chunk, once decoded and checked: nothing
  // more (done, or the answer failed), count it, or count it once its
  // fragment() is taken.
  enum class Step : std::uint8_t { Stop, Count, Offer };
  Step prepare(const SseEvent& e);
  [[nodiscard]] std::string_view fragment() const { return *chunk_.choices.front().delta.content; }
  // Counts the chunk prepare() read.
  void count();
  // Takes what the parser says after a feed: its used bytes, or 0 once the
  // answer has failed.
  std::size_t settle(std::size_t used);
  // The tool-call argument bytes a chunk adds (gatherToolCalls).
  static std::size_t argumentBytesOf(const Chunk& chunk);
  // Adds the tool-call fragments of every choice (in range) of a chunk.
  void gatherToolCalls(const Chunk& chunk);
  // The gathered call, null when there is none at that place.
  const ToolCall* toolCall(std::int64_t choice, std::int64_t index) const;
  void report(std::int64_t choice, std::int64_t index, const ToolCall& call);

  FragmentHandler onFragment_;
  SseParser sse_;
  Chunk chunk_;  // reused for every event
  ModelAnswer answer_;
  std::vector<Choice> choices_;
  std::vector<Reported> reported_;
  std::size_t argumentBytes_ = 0;  // tool-call arguments gathered, all calls together
  std::int64_t lastChoice_ = 0;    // the first choice of the last chunk
  std::optional<Error> error_;
  bool done_ = false;  // "[DONE]" was read
  bool sameCompletion_ = true;  // the chunk prepare() read belongs to the answer's completion
};

template <class OnFragment>
std::size_t AnswerReader::feed(std::string_view bytes, OnFragment&& onFragment) {
  if (error_) return 0;
  if (done_) return bytes.size();
  const std::size_t used = sse_.feed(bytes, [&](const SseEvent& e) {
    const Step step = prepare(e);
    if (step == Step::Stop) return SseTake::Stop;
    if (step == Step::Offer && !onFragment(fragment())) return SseTake::Left;
    count();
    return SseTake::Taken;
  });
  return settle(used);
}

// The text of an "error" member of a stream event (see AnswerReader).
std::string streamErrorMessage(std::string_view rawErrorMember);

}  // namespace tl::model
