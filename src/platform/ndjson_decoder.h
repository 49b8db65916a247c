// Newline-delimited envelopes, as the platform's replays stream them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bus/wire.h"

namespace tl::platform {

// The envelopes of a newline-delimited stream, in stream order, and the
// error that ended the stream early, if one did. On an error the envelopes
// read before it are kept.
struct ReplayResult {
  std::vector<bus::Envelope> envelopes;
  std::optional<Error> err;

  [[nodiscard]] bool ok() const { return !err.has_value(); }
};

// Reads a stream of newline-delimited envelopes as it arrives, piece by
// piece: a line ends at a line feed (a last line without one counts at the
// end); each line is trimmed of white space, blank lines are skipped, and a
// line that does not decode as one envelope (bad JSON, a value other than
// an object or null, a field of the wrong type, anything after the value)
// is skipped without an error. A line of 4 MiB or more, with its line feed,
// ends the reading with "bufio.Scanner: token too long". Only the line being
// read is buffered, so memory grows with the envelopes kept.
class NdjsonDecoder {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;  // counting the line feed

  // Stops reading once this many envelopes have been decoded (0: never).
  void setLimit(std::size_t limit) { limit_ = limit; }

  // Takes the next piece of the stream; false once reading must stop (a
  // line too long, the limit reached, or an earlier end).
  [[nodiscard]] bool feed(std::string_view piece);
  // The stream ended cleanly: decodes a last line without a line feed.
  void finish();
  // The stream broke off with e: the line read so far is decoded as a last
  // line (it may be whole), then the result carries e.
  void fail(Error e);

  // The envelopes and the error; the decoder is spent afterwards.
  ReplayResult take();

 private:
  void line(std::string_view text);
  void tooLong();

  [[nodiscard]] bool full() const { return limit_ > 0 && result_.envelopes.size() >= limit_; }

  ReplayResult result_;
  std::string pending_;  // the start of a line whose line feed has not arrived
  std::size_t limit_ = 0;
  bool stopped_ = false;
};

// Decodes a whole newline-delimited text at once.
ReplayResult decodeNdjson(std::string_view text);

}  // namespace tl::platform
