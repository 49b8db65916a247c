// A push parser for server-sent events (the event-stream format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tl::model {

// One dispatched event. The views are valid during the handler call only.
struct SseEvent {
  std::string_view type;         // the "event" field; "message" when none was given
  std::string_view data;         // the "data" lines joined with "\n"
  std::string_view lastEventId;  // the last "id" field seen so far
};

// A push parser for the event-stream format of the HTML standard: feed it
// the bytes of a stream in pieces of any size. Lines end with CR, LF or
// CRLF (also split across pieces); one leading byte order mark is dropped;
// lines starting with ":" are comments; "field: value" loses one space after
// the colon, a line without a colon is a field with an empty value; "data"
// lines are joined with LF; an empty line dispatches the event unless its
// data is empty; "event" sets the type of the next event, "id" the last
// event id (unless it holds a NUL); other fields, "retry" among them (this
// client never reconnects a stream), are ignored. At the end of the stream an unfinished
// event is dropped, not dispatched. Bytes are passed through as they are
// (the JSON decoder deals with invalid UTF-8).
//
// Each event goes to the handler given to feed() or resume(), any callable
// as bool(const SseEvent&): false from it stops the parser, and feed() then
// returns false at once and ignores every later byte.
//
// A line or an event (its data lines together) of more than kMaxSize bytes
// stops the parser with an error ("event stream: line over 8 MiB", "event
// stream: event over 8 MiB"), so that a peer cannot make it hold without end.
class SseParser {
 public:
  static constexpr std::size_t kMaxSize = 8 << 20;

  // Parses a piece; false when the parser has stopped.
  template <class Handler>
  bool feed(std::string_view bytes, Handler&& onEvent);
  // From inside the handler: no event is dispatched after this one until
  // resume(); the rest of the piece (and any piece fed meanwhile) is kept.
  void pause() { paused_ = true; }
  bool paused() const { return paused_; }
  // Parses what was kept; it may pause again. False as feed().
  template <class Handler>
  bool resume(Handler&& onEvent);
  // The end of the stream: an unfinished line or event is dropped.
  void finish();

  bool stopped() const { return stopped_; }
  // Why the parser stopped on its own, if it did (a line or event too large).
  const std::optional<Error>& error() const { return error_; }
  const std::string& lastEventId() const { return lastEventId_; }

 private:
  enum class LineEnd : std::uint8_t { Next, Dispatch, Failed };

  // Reads lines from the front of bytes until an event is complete (true:
  // event() holds it, bytes is what follows it), bytes is used up or the
  // parser stops (false).
  bool next(std::string_view& bytes) { return (bomDone_ || dropByteOrderMark(bytes)) && scan(bytes); }
  bool dropByteOrderMark(std::string_view& bytes);
  bool scan(std::string_view& bytes);
  LineEnd line(std::string_view l);
  // The complete event, without the LF after its last data line.
  SseEvent event() const {
    return {type_.empty() ? std::string_view("message") : std::string_view(type_),
            std::string_view(data_.data(), data_.size() - 1), lastEventId_};
  }
  void clearEvent() {
    data_.clear();
    type_.clear();
  }

  std::string partial_;  // an unfinished line carried to the next piece
  std::string data_;     // the data lines, each with its LF
  std::string type_;
  std::string lastEventId_;
  std::string bom_;  // the first bytes, while they may still be a byte order mark
  bool bomDone_ = false;
  bool skipLf_ = false;  // the last piece ended with CR: a leading LF belongs to it
  bool stopped_ = false;
  bool paused_ = false;
  std::string kept_;  // the bytes after the event that paused the parser
  std::optional<Error> error_;
};

template <class Handler>
bool SseParser::feed(std::string_view bytes, Handler&& onEvent) {
  if (stopped_) return false;
  if (paused_) {
    kept_.append(bytes);
    return true;
  }
  while (next(bytes)) {
    const bool ok = onEvent(event());
    clearEvent();
    if (!ok) {
      stopped_ = true;
      return false;
    }
    if (paused_) {
      kept_.assign(bytes);
      return true;
    }
  }
  return !stopped_;
}

template <class Handler>
bool SseParser::resume(Handler&& onEvent) {
  paused_ = false;
  std::string kept;
  kept.swap(kept_);
  return feed(kept, std::forward<Handler>(onEvent));
}

}  // namespace tl::model
