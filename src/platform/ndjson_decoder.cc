#include "platform/ndjson_decoder.h"

#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "json/json.h"

namespace tl::platform {

namespace {

// The length of the white-space character that starts s (0 when none).
std::size_t leadingSpace(std::string_view s) {
  auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  char32_t r;
  std::size_t n = utf8::decodeRune(s.data(), s.data() + s.size(), r);
  return utf8::isSpace(r) ? n : 0;
}

// The length of the white-space character that ends s (0 when none). The
// non-ASCII ones take two or three bytes.
std::size_t trailingSpace(std::string_view s) {
  auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  const char* end = s.data() + s.size();
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    char32_t r;
    if (utf8::decodeRune(end - n, end, r) == n && utf8::isSpace(r)) return n;
  }
  return 0;
}

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool NdjsonDecoder::feed(std::string_view piece) {
  if (stopped_) return false;
  if (full()) {
    stopped_ = true;
    return false;
  }
  while (!piece.empty()) {
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    if (!nl) {
      // The line goes on in the next piece. Like a line reader's buffer,
      // the pending text starts at 64 KiB and doubles as lines require.
      std::size_t need = pending_.size() + piece.size();
      if (need >= kMaxLine) {
        tooLong();
        return false;
      }
      if (need > pending_.capacity()) {
        std::size_t cap = std::max(pending_.capacity(), kInitialBuffer);
        while (cap < need) cap *= 2;
        pending_.reserve(std::min(cap, kMaxLine));
      }
      pending_.append(piece);
      return true;
    }
    auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
    if (pending_.size() + n + 1 > kMaxLine) {
      tooLong();
      return false;
    }
    if (pending_.empty()) {
      line(piece.substr(0, n));
    } else {
      pending_.append(piece.data(), n);
      line(pending_);
      pending_.clear();
    }
    piece.remove_prefix(n + 1);
    if (full()) {
      // The stream goes on past what was asked for: it is not read further.
      stopped_ = true;
      pending_ = std::string();
      return false;
    }
  }
  return true;
}

void NdjsonDecoder::finish() {
  if (stopped_) return;
  stopped_ = true;
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

void NdjsonDecoder::fail(Error e) {
  if (result_.err) return;
  finish();
  result_.err = std::move(e);
}

ReplayResult NdjsonDecoder::take() {
  stopped_ = true;
  pending_ = std::string();
  return std::move(result_);
}

void NdjsonDecoder::tooLong() {
  stopped_ = true;
  pending_ = std::string();
  result_.err = Error("bufio.Scanner: token too long");
}

void NdjsonDecoder::line(std::string_view text) {
  // A carriage return before the line feed goes with the trimming.
  text = trimSpace(text);
  if (text.empty()) return;
  auto& list = result_.envelopes;
  list.emplace_back();
  if (!json::decode(text, list.back())) list.pop_back();  // not an envelope: skipped
}

ReplayResult decodeNdjson(std::string_view text) {
  NdjsonDecoder d;
  if (d.feed(text)) d.finish();
  return d.take();
}

}  // namespace tl::platform
