// quote: the quoted text is valid UTF-8 without control characters, and a
// strict reader of its escapes gives the input back byte for byte.
#include <optional>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "fuzz.h"

using namespace tl;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // quote writes lower-case hex only
}

// The inverse of quote: \a \b \f \n \r \t \v \\ \" \xNN (one byte) \uNNNN
// \UNNNNNNNN (one rune as UTF-8); anything else between the quotes stands
// for itself, except a bare '"' or '\\', which fails.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    int digits = 0;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i < static_cast<std::size_t>(digits)) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int d = hexDigit(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    i += static_cast<std::size_t>(digits);
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
      utf8::appendRune(out, v);
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (const char* p = s.data(); p < s.data() + s.size();) {
    char32_t r;
    std::size_t n = utf8::decodeRune(p, s.data() + s.size(), r);
    if (r == utf8::kRuneError && n == 1) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string q = quote(in);
  FUZZ_CHECK(validUtf8(q));
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  auto back = unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == in);
  std::string appended = "x";
  appendQuoted(appended, in);
  FUZZ_CHECK(appended == "x" + q);
  return 0;
}
