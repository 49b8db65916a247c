/*
 * Splits a byte stream that arrives in arbitrary pieces into lines and gathers them into
 * server-sent events. feed() finds the lines and hands each to line(), which collects fields until
 * an empty line makes dispatch() call the handler. A false from the handler or a size over the
 * limit stops the parser, while a pause stores the unread bytes for resume().
 */
#include "model/event_stream.h"


namespace tl {

// The kept bytes move to a local string first, because feed() may pause again and write kept_
// while still reading from them.
bool SseParser::resume() {
  paused_ = false;
  std::string kept;
  kept.swap(kept_);
  return feed(kept);
}

bool SseParser::feed(std::string_view in) {
  if (stopped_) return false;
  if (paused_) {
    kept_.append(in);
    return true;
  }
  if (!bomDone_) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bom_.empty() && in.size() >= kBom.size()) {
      if (in.starts_with(kBom)) in.remove_prefix(kBom.size());
      bomDone_ = true;
    } else {
      // The first bytes arrive in pieces shorter than the mark: hold them
      // until they are known to be one or not.
      std::size_t take = std::min(kBom.size() - bom_.size(), in.size());
      bom_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (!kBom.starts_with(bom_)) {
        // Set before the nested call, which would otherwise collect the held bytes as a mark
        // again.
        bomDone_ = true;
        std::string held = std::move(bom_);
        bom_.clear();
        if (!feed(held)) return false;
        if (paused_) {
          // Goes behind whatever the nested call kept, so the bytes stay in order.
          kept_.append(in);
          return true;
        }
      } else if (bom_.size() == kBom.size()) {
        bomDone_ = true;
        bom_.clear();
      } else {
        return true;  // in is used up
      }
    }
  }

  const char* p = in.data();
  const char* const end = p + in.size();
  // The last piece ended in CR, so an LF here belongs to the same line end; read as an empty line,
  // it would dispatch the event too early.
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
    if (partial_.size() + static_cast<std::size_t>(eol - p) > kMaxSize) {
      error_ = Error(fmt::format("event stream: line over {} MiB", kMaxSize >> 20));
      stopped_ = true;
      return false;
    }
    // A line wholly inside this piece is viewed in place; otherwise l points into partial_, which
    // is therefore cleared only after line() returns.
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
    bool ok = line(l);
    partial_.clear();
    if (!ok) {
      stopped_ = true;
      return false;
    }
    if (paused_) {
      kept_.assign(p, static_cast<std::size_t>(end - p));
      return true;
    }
  }
  return true;
}

// An event with no empty line after it is dropped, not dispatched.
void SseParser::finish() {
  partial_.clear();
  data_.clear();
  type_.clear();
  bom_.clear();
  skipLf_ = false;
}

bool SseParser::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l.front() == ':') return true;  // a comment
  std::string_view field = l;
  std::string_view value;
  if (std::size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one space goes: "data:  x" has the value " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kMaxSize) {
      error_ = Error(fmt::format("event stream: event over {} MiB", kMaxSize >> 20));
      return false;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastEventId_.assign(value);
  }
  return true;
}

bool SseParser::dispatch() {
  // The type is dropped as well, so that it does not pass to the next event.
  if (data_.empty()) {
    type_.clear();
    return true;
  }
  // Lines "data: a" and "data: b" reach the handler as "a\nb"; a lone "data:" still makes an
  // event, with empty data.
  data_.pop_back();  // the LF after the last data line
  // The event only views these buffers, so they are cleared after the handler returns;
  // lastEventId_ stays for later events.
  SseEvent e{type_.empty() ? std::string_view("message") : std::string_view(type_), data_, lastEventId_};
  bool ok = handler_ ? handler_(e) : true;
  data_.clear();
  type_.clear();
  return ok;
}

}  // namespace tl
