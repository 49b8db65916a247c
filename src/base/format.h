// Text formatting helpers for the forms used in log lines and errors.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tl {

// A double-quoted text with backslash escapes: printable Unicode stays as
// it is; \a \b \f \n \r \t \v \\ \" are escaped; other control characters
// and non-printable runes become \xNN, \uNNNN or \UNNNNNNNN; each byte that
// is not part of valid UTF-8 becomes \xNN.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Formats as quote(s) inside fmt::format: fmt::format("got {}", Quoted{name}).
struct Quoted {
  std::string_view s;
};

}  // namespace tl

template <>
struct fmt::formatter<tl::Quoted> : fmt::formatter<std::string_view> {
  auto format(const tl::Quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tl::quote(q.s), ctx);
  }
};
