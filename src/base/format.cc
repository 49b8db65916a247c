/*
 * Builds quoted, escaped text in one pass over the input. Plain ASCII is copied directly; the rest
 * is decoded rune by rune, then copied or escaped. quote only supplies a fresh string to
 * appendQuoted, which adds to whatever out holds.
 */
#include "base/format.h"

#include "base/unicode_print.h"
#include "base/utf8.h"

namespace tl {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Highest digit first: 0x1b with two digits shifts by 4, then 0, and gives 1b.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    char32_t r;
    std::size_t n = utf8::decodeRune(p, end, r);
    // The length tells a bad byte from a real U+FFFD, which takes three bytes in valid UTF-8.
    if (r == utf8::kRuneError && n == 1) {
      out.append("\\x");
      appendHex(out, c, 2);
      ++p;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(p, n);
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
          } else {
            out.append("\\U");
            appendHex(out, r, 8);
          }
      }
    }
    p += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace tl
