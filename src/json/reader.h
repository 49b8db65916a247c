// A validating JSON scanner over one text, used by the typed decoder.
//
// Syntax errors stop the scan (the functions return false and error() holds
// the reason). Type errors (a value of the wrong JSON type for its target)
// are remembered, the value is skipped and the scan goes on, so a syntax
// error later in the text still wins; the first type error is reported when
// the text was otherwise valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::json {

class Reader {
 public:
  enum class Mode {
    Whole,  // a whole text: only white space may follow; truncation is "unexpected end of JSON input"
    First,  // the first value of a stream: empty input is "EOF", truncation "unexpected EOF"
  };

  explicit Reader(std::string_view in, Mode mode = Mode::Whole)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), mode_(mode) {}

  // Current position; the scan never moves past the end.
  const char* pos() const { return p_; }
  void setPos(const char* p) { p_ = p; }
  bool atEnd() const { return p_ == end_; }

  void skipWs() {
    const char* s = p_;
    while (p_ < end_ && isWs(*p_)) ++p_;
    sawSpace_ |= p_ != s;
  }
  // Whether white space between tokens has been skipped so far.
  bool sawSpace() const { return sawSpace_; }
  // The byte at the position, or 0 at the end.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void advance() { ++p_; }

  // Strings: the position is at the opening quote. Invalid UTF-8 and lone
  // surrogates are replaced by U+FFFD.
  bool readString(std::string& out);
  // A key: a view into the text when it holds no escapes or invalid bytes,
  // else into a scratch buffer valid until the next call.
  bool readKey(std::string_view& key);

  // A string as its literal (quotes included), validated; canonical tells
  // whether writing its decoded text would give exactly these bytes.
  bool readStringLiteral(std::string_view& literal, bool& canonical);

  // A number: validates the grammar and gives its text; integral is false
  // when it has a fraction or an exponent.
  bool readNumber(std::string_view& text, bool& integral);

  // true, false or null: the position is at the first letter.
  bool readLiteral(std::string_view word);

  // Skips one value, validating it; the span of its text when asked.
  bool skipValue();
  bool skipValue(std::string_view& span);

  // Nesting guard for arrays and objects.
  bool enter();
  void leave() { --depth_; }

  // Records a syntax error at the position ("invalid character 'x' <context>",
  // or the end-of-input error when the text ended). Always returns false.
  bool syntaxError(const char* context);
  // Records the first type error, skips the value at the position; returns
  // false only when that value is itself malformed.
  bool typeError(std::string_view targetType);

  // The key of the record member being decoded (for type error texts).
  void setField(std::string_view key) { field_ = key; }

  bool failed() const { return syntax_.has_value(); }
  // The outcome of the scan: the syntax error, else the first type error.
  std::optional<Error> error() const;

  // After the value of a whole text: only white space may follow.
  bool finishWhole();

  // Converts valid number text; false only when it overflows a double
  // (values too small for a double become zero or subnormal).
  static bool parseDouble(std::string_view text, double& out);

  static bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  Mode mode() const { return mode_; }

 private:
  bool readStringSlow(const char* start, std::string& out);
  bool skipString();
  bool skipContainer();

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  int depth_ = 0;
  bool sawSpace_ = false;
  std::string_view field_;
  std::string keyScratch_;
  std::optional<Error> syntax_;
  std::optional<Error> type_;
};

// Max nesting of arrays and objects: deeper input is refused rather than
// risking the stack of the thread that decodes it.
inline constexpr int kMaxDepth = 1000;

}  // namespace tl::json
