// JSON output: escaping, numbers, raw values and indentation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::json {

// An output buffer with the first encoding error.
class Writer {
 public:
  std::string out;

  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool failed() const { return err_.has_value(); }
  const std::optional<Error>& error() const { return err_; }

 private:
  std::optional<Error> err_;
};

// A JSON string: '"' and '\\' escaped; \b \f \n \r \t; other bytes below
// 0x20 as \u00XX; '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as
// \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);

// The shortest text that reads back as the same double: plain decimal from
// 1e-6 up to below 1e21, exponent form outside ("1e-7", "1e+21").
// NaN and the infinities fail.
void appendDouble(Writer& w, double v);

// A raw JSON value, validated, with insignificant white space removed and
// string escaping applied inside its strings. Empty or invalid text fails.
void appendRaw(Writer& w, std::string_view raw);

// Re-indents valid JSON text: two spaces a level, every element and member
// on a line of its own, "key": value, [] and {} for empty containers.
std::string indent(std::string_view json);
// The length of indent(json), without making it.
std::size_t indentedSize(std::string_view json);

// Checks that the text is one valid JSON value (white space around allowed).
std::optional<Error> validate(std::string_view text);

}  // namespace tl::json
