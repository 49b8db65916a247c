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

// What a handler of SseParser says of an event.
enum class SseTake : std::uint8_t { Taken, Left, Stop };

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
// Each event goes to the handler given to feed(), any callable as
// SseTake(const SseEvent&). Taken reads on. Left leaves the event unread:
// feed() returns at once, short of the empty line that ends it, and the
// caller feeds the bytes from there again (with what came after them) once
// it can take the event; it is then dispatched again. Stop stops the
// parser: every byte then and later is taken and ignored.
//
// A line or an event (its data lines together) of more than kMaxSize bytes
// stops the parser with an error ("event stream: line over 8 MiB", "event
// stream: event over 8 MiB"), so that a peer cannot make it hold without end.

class SseParser {
 public:
  static constexpr std::size_t kMaxSize = 8 << 20;

  // Parses a piece; returns how many of its bytes it used: all of them
  // unless the handler left an event.
  template <class Handler>
  std::size_t feed(std::string_view bytes, Handler&& onEvent);
  // The end of the stream: an unfinished line or event is dropped.
  void finish();

  bool stopped() const { return stopped_; }
  // Why the parser stopped on its own, if it did (a line or event too large).
  const std::optional<Error>& error() const { return error_; }
  const std::string& lastEventId() const { return lastEventId_; }

 private:
  enum class LineEnd : std::uint8_t { Next, Dispatch, Failed };

  // Reads lines from the front of bytes until an event is complete (true:
  // event() holds it, bytes is what follows it, blank where the empty line
  // that ended it starts), bytes is used up or the parser stops (false).
  bool next(std::string_view& bytes, const char*& blank) {
    return (bomDone_ || dropByteOrderMark(bytes)) && scan(bytes, blank);
  }
  bool dropByteOrderMark(std::string_view& bytes);
  bool scan(std::string_view& bytes, const char*& blank);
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
  std::optional<Error> error_;
};

template <class Handler>
std::size_t SseParser::feed(std::string_view bytes, Handler&& onEvent) {
  if (stopped_) return bytes.size();
  std::string_view rest = bytes;
  const char* blank = nullptr;
  while (next(rest, blank)) {
    switch (onEvent(event())) {
      case SseTake::Taken:
        clearEvent();
        break;
      case SseTake::Left:
        // The empty line is read again with the next feed.
        skipLf_ = false;
        return static_cast<std::size_t>(blank - bytes.data());
      case SseTake::Stop:
        clearEvent();
        stopped_ = true;
        return bytes.size();
    }
  }
  return bytes.size();
}

}  // namespace tl::model
