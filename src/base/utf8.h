// UTF-8 decoding and encoding. An invalid sequence decodes as one byte of
// U+FFFD, so callers can treat each bad byte on its own.
#pragma once

#include <cstddef>
#include <string>

namespace tl::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at p (p < end). Returns its length in bytes; an invalid
// or truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF gives length 1 and kRuneError.
inline std::size_t decodeRune(const char* p, const char* end, char32_t& r) {
  auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) {
    return i < avail && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  };
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      r = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      unsigned char b1 = b(1);
      bool ok = (b0 == 0xE0) ? b1 >= 0xA0 : (b0 == 0xED) ? b1 <= 0x9F : true;
      if (ok) {
        r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      unsigned char b1 = b(1);
      bool ok = (b0 == 0xF0) ? b1 >= 0x90 : (b0 == 0xF4) ? b1 <= 0x8F : true;
      if (ok) {
        r = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
            (b(3) & 0x3F);
        return 4;
      }
    }
  }
  r = kRuneError;
  return 1;
}

// Whether r is white space in Unicode: the ASCII spaces, NEL, no-break
// space and the spaces of the General Punctuation and CJK blocks.
[[nodiscard]] inline bool isSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF become U+FFFD.
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    appendRune(out, kRuneError);
  }
}

}  // namespace tl::utf8
