// A validating JSON scanner over one text, used by the typed decoder.
//
// Syntax errors stop the scan (the functions return false and error() holds
// the reason). Type errors (a value of the wrong JSON type for its target)
// are remembered, the value is skipped and the scan goes on, so a syntax
// error later in the text still wins; the first type error is reported when
// the text was otherwise valid.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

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
  // A number as an integer or a double, the position at its first byte:
  // put(value) when the type holds it; a fraction or an exponent for an
  // integer, or a number out of the type's range, is a type error and the
  // number is passed over.
  template <class T, class Put>
  bool readNumber(Put&& put);

  // true, false or null: the position is at the first letter.
  bool readLiteral(std::string_view word);

  // Skips one value, validating it; the span of its text when asked.
  bool skipValue();
  bool skipValue(std::string_view& span);

  // Nesting guard for arrays and objects.
  bool enter();
  void leave() { --depth_; }

  // How readObject gives each member's key to its callback.
  enum class KeyMode {
    Skip,  // validated and passed over: an empty std::string_view
    View,  // a std::string_view as readKey gives it, good until the value is read
    Copy,  // a const std::string&, decoded into one buffer for the whole object:
           // good while the value is read (a map copies it only to add a member)
  };

  // An object, the position at its '{': for each member, onMember(key) is
  // called with the position at the value, and reads it (true) or fails
  // (false, the error recorded). The depth guard ("exceeded max depth") and
  // the syntax errors between the tokens are its own: "invalid character 'x'
  // looking for beginning of object key string", "... after object key",
  // "... after object key:value pair", or the end-of-input error.
  template <KeyMode Keys, class F>
  bool readObject(F&& onMember);

  // An array, the position at its '[': onElement() reads each element, as
  // onMember does a value. The same depth guard; "invalid character 'x'
  // after array element" or the end-of-input error. onEnter(), when given,
  // runs once the depth guard has let the array in, before it is read.
  template <class F>
  bool readArray(F&& onElement);
  template <class E, class F>
  bool readArray(E&& onEnter, F&& onElement);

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
  // The one scan of a string, the position at its opening quote; what it
  // does with the characters is up to the kind of text (reader.cc).
  template <class Text>
  bool scanString(Text& text);
  template <class Text>
  bool scanStringFrom(Text& text, const char* q);
  bool endOfString();
  bool badUnicodeEscape(const char* escape);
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

// The name of a number type in type errors.
template <class T>
constexpr std::string_view numberTypeName() {
  if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else return "int";
}

template <class T, class Put>
[[gnu::always_inline]] inline bool Reader::readNumber(Put&& put) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  const char* start = p_;
  std::string_view text;
  bool integral;
  if (!readNumber(text, integral)) return false;
  if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (parseDouble(text, v)) {
      put(static_cast<T>(v));
      return true;
    }
  } else {
    T v{};
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (integral && res.ec == std::errc() && res.ptr == text.data() + text.size()) {
      put(v);
      return true;
    }
  }
  p_ = start;
  return typeError(numberTypeName<T>());
}

template <Reader::KeyMode Keys, class F>
bool Reader::readObject(F&& onMember) {
  if (!enter()) return false;
  ++p_;  // '{'
  skipWs();
  if (peek() == '}') {
    ++p_;
    leave();
    return true;
  }
  struct NoCopy {};
  // The key of KeyMode::Copy, one buffer for all members; nothing otherwise.
  [[maybe_unused]] std::conditional_t<Keys == KeyMode::Copy, std::string, NoCopy> copy;
  for (;;) {
    if (peek() != '"') return syntaxError("looking for beginning of object key string");
    std::string_view key;
    if constexpr (Keys == KeyMode::Skip) {
      if (!skipString()) return false;
    } else if constexpr (Keys == KeyMode::View) {
      if (!readKey(key)) return false;
    } else {
      if (!readString(copy)) return false;
    }
    skipWs();
    if (peek() != ':') return syntaxError("after object key");
    ++p_;
    skipWs();
    if constexpr (Keys == KeyMode::Copy) {
      if (!onMember(static_cast<const std::string&>(copy))) return false;
    } else {
      if (!onMember(key)) return false;
    }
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

template <class F>
bool Reader::readArray(F&& onElement) {
  return readArray([] {}, onElement);
}

template <class E, class F>
bool Reader::readArray(E&& onEnter, F&& onElement) {
  if (!enter()) return false;
  onEnter();
  ++p_;  // '['
  skipWs();
  if (peek() == ']') {
    ++p_;
    leave();
    return true;
  }
  for (;;) {
    if (!onElement()) return false;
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
