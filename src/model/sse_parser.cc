#include "model/sse_parser.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tl::model {

void SseParser::finish() {
  partial_.clear();
  data_.clear();
  type_.clear();
  bom_.clear();
  skipLf_ = false;
}

// False while the first bytes, all of them taken, may still be a byte order
// mark.
bool SseParser::dropByteOrderMark(std::string_view& in) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bom_.empty() && in.size() >= kBom.size()) {
    if (in.starts_with(kBom)) in.remove_prefix(kBom.size());
    bomDone_ = true;
    return true;
  }
  // The first bytes arrive in pieces shorter than the mark: they are held
  // until they are known to be one or not.
  std::size_t take = std::min(kBom.size() - bom_.size(), in.size());
  bom_.append(in.substr(0, take));
  in.remove_prefix(take);
  if (kBom.starts_with(bom_)) {
    if (bom_.size() < kBom.size()) return false;  // in is used up
    bomDone_ = true;
    bom_.clear();
    return true;
  }
  bomDone_ = true;
  std::string held = std::move(bom_);
  bom_.clear();
  // At most three bytes from the start of the stream: too few to finish an
  // event (that takes a data line and an empty one) or a line over the limit.
  std::string_view rest = held;
  const char* blank = nullptr;
  scan(rest, blank);
  return true;
}

bool SseParser::scan(std::string_view& in, const char*& blank) {
  const char* p = in.data();
  const char* const end = p + in.size();
  if (skipLf_ && p < end) {
    if (*p == '\n') ++p;
    skipLf_ = false;
  }
  // The next LF, searched once and again only when passed, so that a
  // stream with CR line ends is not scanned to its end for every line.
  const char* lf = p < end ? static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) : nullptr;
  while (p < end) {
    if (lf && lf < p) lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    const char* eol = cr ? cr : lf;
    if (!eol) {
      if (partial_.size() + static_cast<std::size_t>(end - p) > kMaxSize) {
        error_ = Error(fmt::format("event stream: line over {} MiB", kMaxSize >> 20));
        stopped_ = true;
        return false;
      }
      partial_.append(p, static_cast<std::size_t>(end - p));
      break;
    }
    std::string_view l;
    const char* lineStart = p;
    if (partial_.size() + static_cast<std::size_t>(eol - p) > kMaxSize) {
      error_ = Error(fmt::format("event stream: line over {} MiB", kMaxSize >> 20));
      stopped_ = true;
      return false;
    }
    if (partial_.empty()) {
      l = std::string_view(p, static_cast<std::size_t>(eol - p));
    } else {
      partial_.append(p, static_cast<std::size_t>(eol - p));
      l = partial_;
    }
    p = eol + 1;
    if (*eol == '\r') {
      if (p < end) {
        if (*p == '\n') ++p;
      } else {
        skipLf_ = true;
      }
    }
    LineEnd e = line(l);
    partial_.clear();
    if (e == LineEnd::Failed) {
      stopped_ = true;
      return false;
    }
    if (e == LineEnd::Dispatch) {
      // Only an empty line dispatches: it starts in this piece.
      blank = lineStart;
      in = std::string_view(p, static_cast<std::size_t>(end - p));
      return true;
    }
  }
  in = {};
  return false;
}

SseParser::LineEnd SseParser::line(std::string_view l) {
  if (l.empty()) {
    if (!data_.empty()) return LineEnd::Dispatch;
    type_.clear();
    return LineEnd::Next;
  }
  if (l.front() == ':') return LineEnd::Next;  // a comment
  std::string_view field = l;
  std::string_view value;
  if (std::size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kMaxSize) {
      error_ = Error(fmt::format("event stream: event over {} MiB", kMaxSize >> 20));
      return LineEnd::Failed;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastEventId_.assign(value);
  }
  return LineEnd::Next;
}

}  // namespace tl::model
