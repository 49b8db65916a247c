// What may stand as one token of a bus topic: a service name, a thread id.
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace tl {

// Whether s can be one topic token: not empty, and no topic separator ("."),
// no wildcard ("*", ">"), no white space and no control character (C0, DEL
// or C1).
[[nodiscard]] inline bool isTopicToken(std::string_view s) {
  if (s.empty()) return false;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char32_t r;
    p += utf8::decodeRune(p, end, r);
    if (r == '.' || r == '*' || r == '>') return false;
    if (r <= 0x20 || (r >= 0x7F && r <= 0x9F) || utf8::isSpace(r)) return false;
  }
  return true;
}

}  // namespace tl
