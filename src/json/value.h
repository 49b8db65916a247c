// Raw JSON text and the "any value" type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tl::json {

// A JSON value kept as the text it was received as, or absent. An absent
// value is written null; a present one must hold valid JSON (the empty text
// fails the encoding).
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)), present_(true) {}
  explicit Raw(std::string_view text) : text_(text), present_(true) {}
  explicit Raw(const char* text) : text_(text), present_(true) {}

  bool present() const { return present_; }
  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }

  void assign(std::string_view text) {
    text_.assign(text);
    present_ = true;
  }
  void reset() {
    text_.clear();
    present_ = false;
  }

  bool operator==(const Raw&) const = default;

 private:
  std::string text_;
  bool present_ = false;
};

// A text that may be held as the JSON string literal it arrived as, when
// that literal is exactly what writing the text would produce: it is then
// written again as it stands, without decoding and escaping it twice.
class Str {
 public:
  Str() = default;
  Str(std::string text) : data_(std::move(text)) {}
  Str(std::string_view text) : data_(text) {}
  Str(const char* text) : data_(text) {}

  // From a literal (with its quotes) that writing its text reproduces exactly.
  static Str canonicalLiteral(std::string_view literal) {
    Str s;
    s.data_.assign(literal);
    s.literal_ = true;
    return s;
  }

  // The text (a literal is decoded).
  std::string text() const;
  bool empty() const { return literal_ ? data_.size() <= 2 : data_.empty(); }
  bool isLiteral() const { return literal_; }
  // Appends the JSON string.
  void appendJson(std::string& out) const;

  friend bool operator==(const Str& a, const Str& b) { return a.text() == b.text(); }
  friend bool operator==(const Str& a, std::string_view b) { return a.text() == b; }

 private:
  std::string data_;
  bool literal_ = false;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Any JSON value: null, a boolean, a number (as a double), a text, a list or
// a map (keys kept sorted, as they are written).
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, List, Map>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::int64_t i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isMap() const { return std::holds_alternative<Map>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return std::get<List>(v_); }
  const Map& asMap() const { return std::get<Map>(v_); }
  List& asList() { return std::get<List>(v_); }
  Map& asMap() { return std::get<Map>(v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace tl::json
