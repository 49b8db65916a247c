#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "json/reader.h"
#include "utf8.h"

namespace tl::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave a string unchanged: printable ASCII but '"', '\\', '<', '>', '&'.
constexpr auto kSafe = [] {
  struct T {
    bool v[256] = {};
  } t;
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

inline bool safe(char c) { return kSafe.v[static_cast<unsigned char>(c)]; }

inline bool wordAllSafe(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t below20 = (x - ones * 0x20) & ~x & highs;
  std::uint64_t bad = below20 | (x & highs) | hasZero(x ^ (ones * '"')) | hasZero(x ^ (ones * '\\')) |
                      hasZero(x ^ (ones * '<')) | hasZero(x ^ (ones * '>')) | hasZero(x ^ (ones * '&'));
  return bad == 0;
}

inline const char* scanSafe(const char* q, const char* end) {
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (!wordAllSafe(w)) break;
    q += 8;
  }
  while (q < end && safe(*q)) ++q;
  return q;
}

void appendU4(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(b, 6);
}

// Escapes the bytes of a text for the inside of a JSON string.
void appendBody(std::string& out, const char* q, const char* end) {
  while (q < end) {
    const char* run = q;
    q = scanSafe(q, end);
    out.append(run, static_cast<std::size_t>(q - run));
    if (q >= end) break;
    auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end, r);
      if (r == utf8::kRuneError && n == 1) {
        out.append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        appendU4(out, r);
      } else {
        out.append(q, n);
      }
      q += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '<':
      case '>':
      case '&': appendU4(out, c); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendU4(out, c); break;
    }
    ++q;
  }
}

// Copies the body of a string of valid JSON text, starting after its
// opening quote, through its closing quote; returns the position after it.
const char* appendRawStringBody(std::string& out, const char* q, const char* end) {
  for (;;) {
    const char* run = q;
    q = scanSafe(q, end);
    out.append(run, static_cast<std::size_t>(q - run));
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.push_back('"');
      return q + 1;
    }
    if (c == '\\') {
      out.append(q, 2);
      q += 2;
    } else if (c >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end, r);
      if (r == utf8::kRuneError && n == 1) {
        out.append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        appendU4(out, r);
      } else {
        out.append(q, n);
      }
      q += n;
    } else {
      appendU4(out, c);  // '<', '>', '&'
      ++q;
    }
  }
}

// Advances over bytes that never change in valid JSON text: anything but
// '<', '>', '&' and bytes from 0x80 up.
inline const char* scanSafeOrStructural(const char* q, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - q >= 8) {
    std::uint64_t x;
    std::memcpy(&x, q, 8);
    if ((x & highs) | hasZero(x ^ (ones * '<')) | hasZero(x ^ (ones * '>')) | hasZero(x ^ (ones * '&'))) break;
    q += 8;
  }
  while (q < end) {
    auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80 || c == '<' || c == '>' || c == '&') break;
    ++q;
  }
  return q;
}

// Advances to the next '"' or '\\' (one exists before end in valid text).
inline const char* scanToQuoteOrBackslash(const char* q, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - q >= 8) {
    std::uint64_t x;
    std::memcpy(&x, q, 8);
    if (hasZero(x ^ (ones * '"')) | hasZero(x ^ (ones * '\\'))) break;
    q += 8;
  }
  while (*q != '"' && *q != '\\') ++q;
  return q;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendBody(out, s.data(), s.data() + s.size());
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, static_cast<std::size_t>(r.ptr - b));
}

void appendUint(std::string& out, std::uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, static_cast<std::size_t>(r.ptr - b));
}

void appendDouble(Writer& w, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    w.fail(Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    return;
  }
  // The shortest digits that read back as v, from the exponent form
  // "d.ddde±XX"; laid out in plain decimal inside [1e-6, 1e21).
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - b);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // e-07 becomes e-7; positive exponents here are at least 21.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      --n;
    }
    w.out.append(b, n);
    return;
  }
  std::string_view sci(b, n);
  std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  char digits[32];
  std::size_t nd = 0;
  std::size_t i = 0;
  if (sci[0] == '-') {
    w.out.push_back('-');
    i = 1;
  }
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  std::string& out = w.out;
  if (exp >= 0) {
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

void appendRaw(Writer& w, std::string_view raw) {
  Reader r(raw);
  r.skipWs();
  if (!r.skipValue() || !r.finishWhole()) {
    w.fail(r.error()->wrap("json: error calling MarshalJSON for type json.RawMessage"));
    return;
  }
  std::string& out = w.out;
  if (!r.sawSpace() && scanSafeOrStructural(raw.data(), raw.data() + raw.size()) == raw.data() + raw.size()) {
    out.append(raw);  // already compact, nothing to escape
    return;
  }
  // Copy without white space outside strings, escaping inside them.
  out.reserve(out.size() + raw.size() + 16);
  const char* q = raw.data();
  const char* end = q + raw.size();
  while (q < end) {
    char c = *q;
    if (c == '"') {
      out.push_back('"');
      q = appendRawStringBody(out, q + 1, end);
      continue;
    }
    if (Reader::isWs(c)) {
      ++q;
      continue;
    }
    const char* run = q;
    while (q < end && *q != '"' && !Reader::isWs(*q)) ++q;
    out.append(run, static_cast<std::size_t>(q - run));
  }
}

std::string indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  bool needIndent = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  const char* q = json.data();
  const char* end = q + json.size();
  while (q < end) {
    char c = *q;
    if (Reader::isWs(c)) {
      ++q;
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        const char* s = q++;
        for (;;) {  // the text is valid, so the string ends before the end
          q = scanToQuoteOrBackslash(q, end);
          if (*q == '"') break;
          q += 2;
        }
        ++q;
        out.append(s, static_cast<std::size_t>(q - s));
        continue;
      }
      case '{':
      case '[':
        needIndent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.push_back(':');
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
    ++q;
  }
  return out;
}

std::optional<Error> validate(std::string_view text) {
  Reader r(text);
  r.skipWs();
  if (!r.skipValue() || !r.finishWhole()) return r.error();
  return std::nullopt;
}

}  // namespace tl::json
