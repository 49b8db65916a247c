#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "json/scan.h"

namespace tl::json {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

bool Reader::syntaxError(const char* context) {
  if (syntax_) return false;
  if (p_ >= end_) {
    if (mode_ == Mode::Whole) {
      syntax_ = Error("unexpected end of JSON input", ErrorKind::EndOfInput);
    } else {
      syntax_ = Error("unexpected EOF", ErrorKind::EndOfInput);
    }
  } else {
    syntax_ = Error(fmt::format("invalid character {} {}", quoteChar(*p_), context));
  }
  return false;
}

bool Reader::typeError(std::string_view targetType) {
  const char* start = p_;
  char c = peek();
  std::string kind;
  switch (c) {
    case '"': kind = "string"; break;
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case 't':
    case 'f': kind = "bool"; break;
    default: kind = "number"; break;
  }
  std::string_view span;
  if (!skipValue(span)) return false;
  if (!type_) {
    if (kind == "number") kind = fmt::format("number {}", std::string_view(start, span.size()));
    if (field_.empty()) {
      type_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", kind, targetType));
    } else {
      type_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, field_, targetType));
    }
  }
  return true;
}

std::optional<Error> Reader::error() const {
  if (syntax_) return syntax_;
  return type_;
}

bool Reader::finishWhole() {
  skipWs();
  if (p_ != end_) return syntaxError("after top-level value");
  return true;
}

bool Reader::enter() {
  if (++depth_ > kMaxDepth) {
    if (!syntax_) syntax_ = Error("exceeded max depth");
    return false;
  }
  return true;
}

namespace {

// The byte a one-letter escape stands for; 0 for any other letter.
constexpr auto kUnescape = [] {
  struct T {
    char v[256] = {};
  } t;
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  t.v['/'] = '/';
  t.v['b'] = '\b';
  t.v['f'] = '\f';
  t.v['n'] = '\n';
  t.v['r'] = '\r';
  t.v['t'] = '\t';
  return t;
}();

bool hex4(const char* h, char32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexVal(h[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// Writes the UTF-8 form of r (not a surrogate, at most U+10FFFF) at w;
// returns the end of what it wrote.
char* putRune(char* w, char32_t r) {
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

// Whether the writer puts this rune as a \u escape: control characters
// without a short escape, '<', '>', '&', U+2028 and U+2029.
bool writtenAsUnicodeEscape(char32_t v) {
  bool shortForm = v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t';
  return (v < 0x20 && !shortForm) || v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029;
}

// What Reader::scanString does with the characters of a string. The scan
// validates, words the errors and finds the end; a kind of text gives:
//   pass(q, end): the first byte from q that it needs to look at (a byte of
//     its class, '"', '\\' and control bytes among them), or end;
//   escape(q, d): the one-letter escape at q, standing for the byte d;
//   unicode(q, end, v): the \u escape at q, of code unit v; returns the
//     position after what it took (a low surrogate escaped after a high
//     one, when it decodes);
//   other(q, end): any other byte pass stopped at (from 0x80 up, or '<',
//     '>', '&'); returns the position after what it took.

// Validates only: every byte from 0x80 up is accepted (decoding replaces
// the bad ones).
struct SkippedText {
  static const char* pass(const char* q, const char* end) { return scan::find<scan::StringEnd>(q, end); }
  static void escape(const char*, char) {}
  static const char* unicode(const char* q, const char*, char32_t) { return q + 6; }
  static const char* other(const char* q, const char*) { return q + 1; }  // pass stops at no such byte
};

// Keeps the literal and tells whether writing its decoded text gives
// exactly these bytes.
struct LiteralText {
  bool canonical = true;

  static const char* pass(const char* q, const char* end) { return scan::find<scan::WriteSpecial>(q, end); }
  void escape(const char* q, char) {
    if (q[1] == '/') canonical = false;  // valid, but written back as a plain slash
  }
  const char* unicode(const char* q, const char*, char32_t v) {
    for (int i = 2; i < 6; ++i) {
      if (q[i] >= 'A' && q[i] <= 'F') canonical = false;  // written in lower case
    }
    if (!writtenAsUnicodeEscape(v)) canonical = false;
    return q + 6;
  }
  const char* other(const char* q, const char* end) {
    if (static_cast<unsigned char>(*q) < 0x80) {
      canonical = false;  // '<', '>' or '&' as they are
      return q + 1;
    }
    char32_t r;
    std::size_t n = utf8::decodeRune(q, end, r);
    if ((r == utf8::kRuneError && n == 1) || r == 0x2028 || r == 0x2029) canonical = false;
    return q + n;
  }
};

// A string that needs decoding goes through a per-thread buffer, whose
// pages stay mapped from one string to the next, and is copied once.
std::string& decodeScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Decodes: invalid UTF-8 and lone surrogates become U+FFFD. A string that
// needs no decoding is its own bytes in the text; from the first byte that
// does on, it is decoded into the buffer (the per-thread one when none is
// given), sixteen bytes at a time where nothing needs decoding.
class DecodedText {
 public:
  DecodedText(const char* start, std::string* buffer) : start_(start), buf_(buffer) {}

  const char* pass(const char* q, const char* end) {
    if (!decoding_) return scan::find<scan::ReadSpecial>(q, end);
    char* w = w_;  // a local: the bytes stored through it may alias the members
    for (;;) {
      q = scan::copy<scan::ReadSpecial, true>(q, end, w, last_);
      if (w <= last_) break;
      w_ = w;
      grow();
      w = w_;
      if (q == end || scan::ReadSpecial::has(static_cast<unsigned char>(*q))) break;
    }
    w_ = w;
    return q;
  }
  void escape(const char* q, char d) {
    start(q);
    *w_++ = d;
  }
  const char* unicode(const char* q, const char* end, char32_t r) {
    start(q);
    q += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate and an escaped low one make a pair; anything else is replaced.
      char32_t r2;
      if (r < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u' && hex4(q + 2, r2) && r2 >= 0xDC00 &&
          r2 < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
        q += 6;
      } else {
        r = utf8::kRuneError;
      }
    }
    w_ = putRune(w_, r);
    return q;
  }
  const char* other(const char* q, const char* end) {
    char32_t r;
    std::size_t n = utf8::decodeRune(q, end, r);
    if (r == utf8::kRuneError && n == 1) {
      start(q);
      w_ = putRune(w_, utf8::kRuneError);
    } else if (decoding_) {
      std::memcpy(w_, q, n);
      w_ += n;
    }
    return q + n;
  }

  // The decoded text, the string's closing quote at close.
  std::string_view text(const char* close) {
    if (!decoding_) return std::string_view(start_, static_cast<std::size_t>(close - start_));
    buf_->resize(static_cast<std::size_t>(w_ - buf_->data()));
    return *buf_;
  }
  // Whether the text is in the buffer.
  bool decoded() const { return decoding_; }

 private:
  // Decoding from q on: what came before it is copied first. After each
  // pass the buffer has room for a rune (at most four bytes) and more.
  void start(const char* q) {
    if (!decoding_) begin(q);
  }
  void begin(const char* q) {
    decoding_ = true;
    if (!buf_) buf_ = &decodeScratch();
    buf_->assign(start_, static_cast<std::size_t>(q - start_));
    w_ = buf_->data() + buf_->size();
    grow();
  }
  void grow() {
    const std::size_t at = static_cast<std::size_t>(w_ - buf_->data());
    if (buf_->size() - at < 32) buf_->resize(buf_->size() * 2 + 64);
    w_ = buf_->data() + at;
    last_ = buf_->data() + buf_->size() - 32;
  }

  const char* start_;
  std::string* buf_;
  bool decoding_ = false;
  // Set once decoding begins.
  char* w_;     // where the next decoded byte goes
  char* last_;  // the last place a copy goes on from: past it, at least sixteen bytes of room are left
};

}  // namespace

// Most strings end at the first byte that the kind of text stops at: that
// way is kept short, and the rest of the scan goes on in scanStringFrom.
template <class Text>
[[gnu::always_inline]] inline bool Reader::scanString(Text& text) {
  const char* q = text.pass(p_ + 1, end_);
  if (q < end_ && *q == '"') [[likely]] {
    p_ = q + 1;
    return true;
  }
  return scanStringFrom(text, q);
}

template <class Text>
[[gnu::noinline]] bool Reader::scanStringFrom(Text& text, const char* q) {
  const char* const end = end_;  // a local: the bytes the text writes may alias the members
  for (;;) {
    if (q >= end) return endOfString();
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (end - q < 2) return endOfString();
      char e = q[1];
      if (e == 'u') {
        char32_t v;
        if (end - q < 6 || !hex4(q + 2, v)) return badUnicodeEscape(q);
        q = text.unicode(q, end, v);
      } else {
        char d = kUnescape.v[static_cast<unsigned char>(e)];
        if (!d) {
          p_ = q + 1;
          return syntaxError("in string escape code");
        }
        text.escape(q, d);
        q += 2;
      }
    } else if (c < 0x20) {
      p_ = q;
      return syntaxError("in string literal");
    } else {
      q = text.other(q, end);
    }
    q = text.pass(q, end);
  }
}

bool Reader::endOfString() {
  p_ = end_;
  return syntaxError("");
}

// The \u escape at q lacks a hexadecimal digit: the first one missing or wrong.
bool Reader::badUnicodeEscape(const char* q) {
  for (int i = 2; i < 6; ++i) {
    if (q + i >= end_) return endOfString();
    if (hexVal(q[i]) < 0) {
      p_ = q + i;
      return syntaxError("in \\u hexadecimal character escape");
    }
  }
  return true;  // not reached: the escape is whole
}

bool Reader::readString(std::string& out) {
  DecodedText text(p_ + 1, nullptr);
  if (!scanString(text)) return false;
  out.assign(text.text(p_ - 1));
  if (text.decoded() && decodeScratch().capacity() > (1u << 20)) std::string().swap(decodeScratch());
  return true;
}

bool Reader::readKey(std::string_view& key) {
  DecodedText text(p_ + 1, &keyScratch_);
  if (!scanString(text)) return false;
  key = text.text(p_ - 1);
  return true;
}

bool Reader::readStringLiteral(std::string_view& literal, bool& canonical) {
  const char* s = p_;
  LiteralText text;
  if (!scanString(text)) return false;
  literal = std::string_view(s, static_cast<std::size_t>(p_ - s));
  canonical = text.canonical;
  return true;
}

bool Reader::skipString() {
  SkippedText text;
  return scanString(text);
}

bool Reader::readNumber(std::string_view& text, bool& integral) {
  const char* s = p_;
  const char* q = p_;
  integral = true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (q < end_ && *q == '-') ++q;
  if (q >= end_) {
    p_ = q;
    return syntaxError("");
  }
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end_ && digit(*q)) ++q;
  } else {
    p_ = q;
    return syntaxError("in numeric literal");
  }
  if (q < end_ && *q == '.') {
    integral = false;
    ++q;
    if (q >= end_ || !digit(*q)) {
      p_ = q;
      return syntaxError("after decimal point in numeric literal");
    }
    while (q < end_ && digit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q >= end_ || !digit(*q)) {
      p_ = q;
      return syntaxError("in exponent of numeric literal");
    }
    while (q < end_ && digit(*q)) ++q;
  }
  text = std::string_view(s, static_cast<std::size_t>(q - s));
  p_ = q;
  return true;
}

bool Reader::parseDouble(std::string_view text, double& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  std::string copy(text);
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

bool Reader::readLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p_ >= end_) return syntaxError("");
    if (*p_ != word[i]) {
      if (i == 0) return syntaxError("looking for beginning of value");
      std::string ctx = fmt::format("in literal {} (expecting '{}')", word, word[i]);
      return syntaxError(ctx.c_str());
    }
    ++p_;
  }
  return true;
}

bool Reader::skipValue(std::string_view& span) {
  const char* s = p_;
  if (!skipValue()) return false;
  span = std::string_view(s, static_cast<std::size_t>(p_ - s));
  return true;
}

bool Reader::skipValue() {
  switch (peek()) {
    case '"': return skipString();
    case '{':
    case '[': return skipContainer();
    case 't': return readLiteral("true");
    case 'f': return readLiteral("false");
    case 'n': return readLiteral("null");
    default: {
      char c = peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view t;
        bool integral;
        return readNumber(t, integral);
      }
      return syntaxError("looking for beginning of value");
    }
  }
}

bool Reader::skipContainer() {
  if (*p_ == '{') return readObject<KeyMode::Skip>([this](std::string_view) { return skipValue(); });
  return readArray([this] { return skipValue(); });
}

}  // namespace tl::json
