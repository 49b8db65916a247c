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

inline const char* scanPlain(const char* q, const char* end) { return scan::toReadSpecial(q, end); }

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

// Decodes a string body from q up to its closing quote into out (after
// what out holds), sixteen bytes at a time where nothing needs decoding.
// Returns the closing quote, or nullptr when the body is malformed or ends
// early, for the careful path to report.
const char* decodeFast(const char* q, const char* end, std::string& out) {
  std::size_t at = out.size();
  for (;;) {
    if (out.size() - at < 32) out.resize(out.size() * 2 + 64);
    char* w = out.data() + at;
#if defined(__SSE2__)
    if (end - q >= scan::kBlock) {
      __m128i v = scan::load(q);
      unsigned m = scan::readMask(v);
      scan::store(w, v);
      if (m == 0) {
        at += scan::kBlock;
        q += scan::kBlock;
        continue;
      }
      unsigned i = static_cast<unsigned>(__builtin_ctz(m));
      at += i;
      w += i;
      q += i;
    } else
#endif
    {
      while (q < end && !scan::readSpecial(static_cast<unsigned char>(*q))) {
        *w++ = *q++;
        ++at;
      }
      if (q >= end) return nullptr;
    }
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.resize(at);
      return q;
    }
    if (c == '\\') {
      if (end - q < 2) return nullptr;
      char e = q[1];
      if (e != 'u') {
        char d = kUnescape.v[static_cast<unsigned char>(e)];
        if (!d) return nullptr;
        *w = d;
        ++at;
        q += 2;
        continue;
      }
      char32_t r;
      if (end - q < 6 || !hex4(q + 2, r)) return nullptr;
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
      char enc[4];
      std::size_t n;
      if (r < 0x80) {
        enc[0] = static_cast<char>(r);
        n = 1;
      } else if (r < 0x800) {
        enc[0] = static_cast<char>(0xC0 | (r >> 6));
        enc[1] = static_cast<char>(0x80 | (r & 0x3F));
        n = 2;
      } else if (r < 0x10000) {
        enc[0] = static_cast<char>(0xE0 | (r >> 12));
        enc[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        enc[2] = static_cast<char>(0x80 | (r & 0x3F));
        n = 3;
      } else {
        enc[0] = static_cast<char>(0xF0 | (r >> 18));
        enc[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        enc[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        enc[3] = static_cast<char>(0x80 | (r & 0x3F));
        n = 4;
      }
      std::memcpy(w, enc, n);
      at += n;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end, r);
      if (r == utf8::kRuneError && n == 1) {
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        at += 3;
      } else {
        std::memcpy(w, q, n);
        at += n;
      }
      q += n;
      continue;
    }
    return nullptr;  // a control byte
  }
}

}  // namespace

bool Reader::readString(std::string& out) {
  const char* s = p_ + 1;
  const char* q = s;
  for (;;) {
    q = scanPlain(q, end_);
    if (q >= end_) {
      p_ = end_;
      return syntaxError("");
    }
    char c = *q;
    if (c == '"') {
      out.assign(s, static_cast<std::size_t>(q - s));
      p_ = q + 1;
      return true;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end_, r);
      if (r == utf8::kRuneError && n == 1) break;
      q += n;
      continue;
    }
    break;  // an escape or a control byte
  }
  // Escapes or invalid bytes: decode into a per-thread buffer, whose pages
  // stay mapped from one string to the next, then copy the result once.
  thread_local std::string scratch;
  scratch.assign(s, static_cast<std::size_t>(q - s));
  if (const char* close = decodeFast(q, end_, scratch)) {
    out.assign(scratch);
    p_ = close + 1;
    if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);
    return true;
  }
  out.assign(s, static_cast<std::size_t>(q - s));
  return readStringSlow(q, out);
}

bool Reader::readKey(std::string_view& key) {
  const char* s = p_ + 1;
  const char* q = s;
  for (;;) {
    q = scanPlain(q, end_);
    if (q >= end_) {
      p_ = end_;
      return syntaxError("");
    }
    char c = *q;
    if (c == '"') {
      key = std::string_view(s, static_cast<std::size_t>(q - s));
      p_ = q + 1;
      return true;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end_, r);
      if (r == utf8::kRuneError && n == 1) break;
      q += n;
      continue;
    }
    break;
  }
  keyScratch_.assign(s, static_cast<std::size_t>(q - s));
  if (!readStringSlow(q, keyScratch_)) return false;
  key = keyScratch_;
  return true;
}

// Continues a string from q (inside it), appending to out.
bool Reader::readStringSlow(const char* q, std::string& out) {
  for (;;) {
    const char* run = q;
    q = scanPlain(q, end_);
    out.append(run, static_cast<std::size_t>(q - run));
    if (q >= end_) {
      p_ = end_;
      return syntaxError("");
    }
    char c = *q;
    if (c == '"') {
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (q + 1 >= end_) {
        p_ = end_;
        return syntaxError("");
      }
      char e = q[1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](const char* h, char32_t& v) -> bool {
            v = 0;
            for (int i = 0; i < 4; ++i) {
              if (h + i >= end_) {
                p_ = end_;
                return syntaxError("");
              }
              int d = hexVal(h[i]);
              if (d < 0) {
                p_ = h + i;
                return syntaxError("in \\u hexadecimal character escape");
              }
              v = v * 16 + static_cast<char32_t>(d);
            }
            return true;
          };
          char32_t r;
          if (!hex4(q + 2, r)) return false;
          q += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one makes a pair;
            // anything else is replaced.
            char32_t r2 = 0;
            if (r < 0xDC00 && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
              const char* h = q + 2;
              bool ok = true;
              for (int i = 0; i < 4; ++i) {
                int d = hexVal(h[i]);
                if (d < 0) {
                  ok = false;
                  break;
                }
                r2 = r2 * 16 + static_cast<char32_t>(d);
              }
              if (ok && r2 >= 0xDC00 && r2 < 0xE000) {
                utf8::appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                q += 6;
                continue;
              }
            }
            r = utf8::kRuneError;
          }
          utf8::appendRune(out, r);
          continue;
        }
        default:
          p_ = q + 1;
          return syntaxError("in string escape code");
      }
      q += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      p_ = q;
      return syntaxError("in string literal");
    }
    // 0x80 and above
    char32_t r;
    std::size_t n = utf8::decodeRune(q, end_, r);
    if (r == utf8::kRuneError && n == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(q, n);
    }
    q += n;
  }
}

namespace {

// Whether the writer puts this rune as a \u escape: control characters
// without a short escape, '<', '>', '&', U+2028 and U+2029.
bool writtenAsUnicodeEscape(char32_t v) {
  bool shortForm = v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t';
  return (v < 0x20 && !shortForm) || v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029;
}

enum class Fast { Found, Tail, Careful };

// Checks a string body from q for canonical form, sixteen bytes at a time,
// walking only the bytes that need a look. Found: q is at the closing
// quote. Tail: too little is left for whole blocks; q is where to go on a
// byte at a time. Careful: something needs the careful path from the start
// (a control byte or a bad escape), which also words the error.
Fast literalFast(const char*& q, const char* end, bool& canonical) {
#if defined(__SSE2__)
  unsigned skip = 0;  // positions at the start of this block that belong to the last one
  while (end - q >= scan::kBlock + 6) {
    unsigned m = scan::writeMask(scan::load(q)) & ~skip;
    skip = 0;
    while (m) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(m));
      auto c = static_cast<unsigned char>(q[i]);
      if (c == '"') {
        q += i;
        return Fast::Found;
      }
      if (c == '\\') {
        char e = q[i + 1];
        switch (e) {
          case '"':
          case '\\':  // the escaped byte is one to pass over
            if (i + 1 < scan::kBlock) {
              m &= ~(1u << (i + 1));
            } else {
              skip = 1;
            }
            break;
          case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case '/':
            canonical = false;
            break;
          case 'u': {
            char32_t v = 0;
            for (int k = 2; k < 6; ++k) {
              int d = hexVal(q[i + k]);
              if (d < 0) return Fast::Careful;
              if (q[i + k] >= 'A' && q[i + k] <= 'F') canonical = false;
              v = v * 16 + static_cast<char32_t>(d);
            }
            if (!writtenAsUnicodeEscape(v)) canonical = false;
            break;
          }
          default:
            return Fast::Careful;
        }
      } else if (c >= 0x80) {
        char32_t r;
        std::size_t n = utf8::decodeRune(q + i, end, r);
        if ((r == utf8::kRuneError && n == 1) || r == 0x2028 || r == 0x2029) canonical = false;
        // Pass over the rest of the rune, here or in the next block.
        for (std::size_t k = 1; k < n; ++k) {
          if (i + k < scan::kBlock) {
            m &= ~(1u << (i + k));
          } else {
            skip |= 1u << (i + k - scan::kBlock);
          }
        }
      } else if (c < 0x20) {
        return Fast::Careful;
      } else {
        canonical = false;  // '<', '>' or '&' as they are
      }
      m &= m - 1;
    }
    q += scan::kBlock;
  }
  // Bytes carried over from the last block are continuation bytes or an
  // escaped byte: step past them.
  while (skip & 1u) {
    ++q;
    skip >>= 1;
  }
#else
  (void)end;
  (void)canonical;
#endif
  return Fast::Tail;
}

}  // namespace

bool Reader::readStringLiteral(std::string_view& literal, bool& canonical) {
  const char* s = p_;
  const char* q = p_ + 1;
  canonical = true;
  switch (literalFast(q, end_, canonical)) {
    case Fast::Found:
      p_ = q + 1;
      literal = std::string_view(s, static_cast<std::size_t>(p_ - s));
      return true;
    case Fast::Careful:  // from the start: this way also words the errors
      q = p_ + 1;
      canonical = true;
      break;
    case Fast::Tail:
      break;
  }
  for (;;) {
    q = scan::toWriteSpecial(q, end_);
    if (q >= end_) {
      p_ = end_;
      return syntaxError("");
    }
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      literal = std::string_view(s, static_cast<std::size_t>(p_ - s));
      return true;
    }
    if (c == '\\') {
      if (q + 1 >= end_) {
        p_ = end_;
        return syntaxError("");
      }
      char e = q[1];
      switch (e) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          q += 2;
          continue;
        case '/':  // valid, but written back as a plain slash
          canonical = false;
          q += 2;
          continue;
        case 'u': {
          char32_t v = 0;
          for (int i = 2; i < 6; ++i) {
            if (q + i >= end_) {
              p_ = end_;
              return syntaxError("");
            }
            int d = hexVal(q[i]);
            if (d < 0) {
              p_ = q + i;
              return syntaxError("in \\u hexadecimal character escape");
            }
            if (q[i] >= 'A' && q[i] <= 'F') canonical = false;  // written in lower case
            v = v * 16 + static_cast<char32_t>(d);
          }
          if (!writtenAsUnicodeEscape(v)) canonical = false;
          q += 6;
          continue;
        }
        default:
          p_ = q + 1;
          return syntaxError("in string escape code");
      }
    }
    if (c < 0x20) {
      p_ = q;
      return syntaxError("in string literal");
    }
    if (c >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end_, r);
      if ((r == utf8::kRuneError && n == 1) || r == 0x2028 || r == 0x2029) canonical = false;
      q += n;
      continue;
    }
    canonical = false;  // '<', '>' or '&' as they are
    ++q;
  }
}

bool Reader::skipString() {
  const char* q = p_ + 1;
  for (;;) {
    q = scanPlain(q, end_);
    if (q >= end_) {
      p_ = end_;
      return syntaxError("");
    }
    char c = *q;
    if (c == '"') {
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (q + 1 >= end_) {
        p_ = end_;
        return syntaxError("");
      }
      switch (q[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          q += 2;
          continue;
        case 'u':
          for (int i = 2; i < 6; ++i) {
            if (q + i >= end_) {
              p_ = end_;
              return syntaxError("");
            }
            if (hexVal(q[i]) < 0) {
              p_ = q + i;
              return syntaxError("in \\u hexadecimal character escape");
            }
          }
          q += 6;
          continue;
        default:
          p_ = q + 1;
          return syntaxError("in string escape code");
      }
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      p_ = q;
      return syntaxError("in string literal");
    }
    ++q;  // any byte from 0x80 up is accepted here; decoding replaces bad ones
  }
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
