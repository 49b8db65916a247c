#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "format.h"
#include "utf8.h"

namespace tl::json {

namespace {

// Bytes a string can hold as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  struct T {
    bool v[256] = {};
  } t;
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\';
  return t;
}();

inline bool plain(char c) { return kPlain.v[static_cast<unsigned char>(c)]; }

// True when one of the eight bytes needs a closer look: below 0x20, '"',
// '\\' or 0x80 and above.
inline bool wordNeedsLook(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t below20 = (x - ones * 0x20) & ~x & highs;
  return (below20 | hasZero(x ^ (ones * '"')) | hasZero(x ^ (ones * '\\')) | (x & highs)) != 0;
}

// Advances q over bytes that need no attention.
inline const char* scanPlain(const char* q, const char* end) {
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (wordNeedsLook(w)) break;
    q += 8;
  }
  while (q < end && plain(*q)) ++q;
  return q;
}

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
  char open = *p_;
  if (!enter()) return false;
  ++p_;
  skipWs();
  if (open == '{') {
    if (peek() == '}') {
      ++p_;
      leave();
      return true;
    }
    for (;;) {
      if (peek() != '"') return syntaxError("looking for beginning of object key string");
      if (!skipString()) return false;
      skipWs();
      if (peek() != ':') return syntaxError("after object key");
      ++p_;
      skipWs();
      if (!skipValue()) return false;
      skipWs();
      char c = peek();
      if (c == ',') {
        ++p_;
        skipWs();
        continue;
      }
      if (c == '}') {
        ++p_;
        leave();
        return true;
      }
      return syntaxError("after object key:value pair");
    }
  }
  if (peek() == ']') {
    ++p_;
    leave();
    return true;
  }
  for (;;) {
    if (!skipValue()) return false;
    skipWs();
    char c = peek();
    if (c == ',') {
      ++p_;
      skipWs();
      continue;
    }
    if (c == ']') {
      ++p_;
      leave();
      return true;
    }
    return syntaxError("after array element");
  }
}

}  // namespace tl::json
