// ASCII helpers: white space, and case for names that compare without
// regard to it (header names, hosts, JSON member names).
#pragma once

#include <string>
#include <string_view>

namespace tl {

// Space, tab, line feed, vertical tab, form feed or carriage return.
[[nodiscard]] inline bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string s) {
  for (auto& c : s) c = lowerAscii(c);
  return s;
}

// The text with its first letter in lower case: a system error's message
// ("Connection refused") as the tail of an error text.
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = lowerAscii(s[0]);
  return s;
}

[[nodiscard]] inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The text without white space at either end.
[[nodiscard]] inline std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace tl
