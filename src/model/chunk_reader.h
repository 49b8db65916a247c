// The chunks of a streamed Chat Completions answer, read from its events.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/chunk.h"
#include "model/sse_parser.h"

namespace tl {

// Turns the events of a streamed Chat Completions answer into chunks: data
// beginning with "[DONE]" ends the chunks (everything after it is ignored);
// data holding a non-null "error" member ends the stream with "received
// error while streaming: MESSAGE"; data that does not decode as a chunk ends
// it with the decoder's error. MESSAGE is the member's "message" text when
// the member is an object holding one (what the usual client libraries
// show), the member's text when it is a string, and its raw JSON otherwise.
// The event type is not looked at: every event's data is taken as a chunk.
class ChunkReader {
 public:
  // Called for each chunk, inside feed(); the chunk is reused after the
  // call returns.
  using ChunkHandler = std::function<void(const Chunk&)>;

  explicit ChunkReader(ChunkHandler onChunk);

  // Feeds a piece of the answer's body; false once the stream has failed
  // (error() says why). After "[DONE]" every piece is taken and ignored.
  bool feed(std::string_view bytes);
  // From inside the chunk handler: no chunk is handed over after this one
  // until resume(); the rest of the bytes fed is kept.
  void pause() { sse_.pause(); }
  bool paused() const { return sse_.paused(); }
  // Reads on from what was kept; it may pause again. False as feed().
  bool resume();
  // The end of the body.
  void finish() { sse_.finish(); }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool event(const SseEvent& e);

  ChunkHandler onChunk_;
  SseParser sse_;
  Chunk chunk_;
  std::optional<Error> error_;
  bool done_ = false;
};

// The text of an "error" member of a stream event (see ChunkReader).
std::string streamErrorMessage(std::string_view rawErrorMember);

}  // namespace tl
