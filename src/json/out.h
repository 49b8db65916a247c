// Objects and arrays written member by member into a Writer's text.
//
//   json::Out o(w);
//   o.beginObject()
//       .member<"id">(id)                       // "id":"..."
//       .member<"type", "changes">()            // a constant member
//       .member<"text">(text, json::kOmitEmpty)  // left out when empty
//       .key<"data">().beginObject().member<"n">(1).endObject()
//       .key<"list">().beginArray().item().value(x).item().null().endArray()
//       .endObject();
//
// The commas are placed. Member names (and constant values) known when
// compiling are made into their text then: "name": with the comma or the
// '{' before it goes out as one piece, as a hand-written constant would.
// Brackets wait to go out with what follows them, and the end of the
// outermost container writes what still waits. Nothing is allocated but
// the text's own growth. A value goes out as the field tables write its
// type (json.h); it may also be written straight into the Writer after
// key() or item().
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/writer.h"

namespace tl::json {

// The typed encoders of json.h, which writes its records with an Out.
template <class T>
void encodeValue(Writer& w, const T& v);
template <class T>
bool isEmptyValue(const T& v);

inline constexpr bool kOmitEmpty = true;

// A text known when compiling that needs no escaping (checked then): a
// member name, or a constant string value.
template <std::size_t N>
struct Plain {
  char text[N] = {};  // with the terminating zero

  consteval Plain(const char (&s)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') needsEscaping();
      text[i] = s[i];
    }
  }
  static constexpr std::size_t size() { return N - 1; }

 private:
  // Not constexpr: a text that needs escaping fails to compile.
  static void needsEscaping() {}
};

namespace detail {
// The text of a member: lead ('{' or ','), "name": and the constant value
// as a JSON string when one is given.
template <char Lead, Plain Name, Plain... Value>
inline constexpr auto kMemberText = [] {
  std::array<char, 4 + Name.size() + ((Value.size() + 2) + ... + 0)> a{};
  std::size_t i = 0;
  a[i++] = Lead;
  a[i++] = '"';
  for (std::size_t k = 0; k < Name.size(); ++k) a[i++] = Name.text[k];
  a[i++] = '"';
  a[i++] = ':';
  [[maybe_unused]] auto value = [&](const auto& v) {
    a[i++] = '"';
    for (std::size_t k = 0; k < v.size(); ++k) a[i++] = v.text[k];
    a[i++] = '"';
  };
  (value(Value), ...);
  return a;
}();
}  // namespace detail

class Out {
 public:
  explicit Out(Writer& w) : w_(w) {}

  // An object or an array: as the value of the member or element just
  // announced, or as the whole text.
  [[gnu::always_inline]] Out& beginObject() { return open('{'); }
  [[gnu::always_inline]] Out& endObject() { return close('}'); }
  [[gnu::always_inline]] Out& beginArray() { return open('['); }
  [[gnu::always_inline]] Out& endArray() { return close(']'); }

  // Announces a member of the open object, "name": after a comma when one
  // is due. Exactly one value follows.
  template <Plain Name>
  [[gnu::always_inline]] Out& key() {
    return lead<Name>();
  }
  // The same for a name known only when running, as a field table's. It
  // goes out as it stands: member names need no escaping.
  [[gnu::always_inline]] Out& key(std::string_view name) {
    flush();
    std::string& out = w_.out;
    const std::size_t skip = comma_ ? 0 : 1;
    out.append(",\"" + skip, 2 - skip);
    out.append(name);
    out.append("\":", 2);
    comma_ = true;
    return *this;
  }
  // The same for a member named by any text, escaped as strings are.
  [[gnu::always_inline]] Out& keyText(std::string_view text) {
    item();
    appendString(w_.out, text);
    w_.out.push_back(':');
    return *this;
  }
  // Announces an element of the open array. Exactly one value follows.
  [[gnu::always_inline]] Out& item() {
    flush();
    if (comma_) w_.out.push_back(',');
    comma_ = true;
    return *this;
  }

  // A value: a text (std::string, std::string_view, const char*) as a
  // JSON string, anything else as the field tables write its type.
  template <class T>
  [[gnu::always_inline]] Out& value(const T& v) {
    flush();
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      appendString(w_.out, std::string_view(v));
    } else {
      encodeValue(w_, v);
    }
    return *this;
  }
  [[gnu::always_inline]] Out& null() { return verbatim("null"); }
  // JSON text that is already compact and escaped as the writers write it
  // (a constant, or a literal kept as it arrived), written as it stands.
  [[gnu::always_inline]] Out& verbatim(std::string_view json) {
    flush();
    w_.out.append(json);
    return *this;
  }

  // key<Name>().value(v); with kOmitEmpty, nothing when v is empty as the
  // field tables take it (an empty text, zero, false, null, no elements).
  template <Plain Name, class T>
  [[gnu::always_inline]] Out& member(const T& v, bool omitEmpty = false) {
    if (omitEmpty && isEmpty(v)) return *this;
    return key<Name>().value(v);
  }
  // A member whose value is a constant text: "name":"value".
  template <Plain Name, Plain Value>
  [[gnu::always_inline]] Out& member() {
    return lead<Name, Value>();
  }

 private:
  // At most this many bytes wait to go out with what follows them.
  static constexpr unsigned kMaxDue = 8;

  template <class T>
  [[gnu::always_inline]] static bool isEmpty(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(v).empty();
    } else {
      return isEmptyValue(v);
    }
  }

  // The waiting bytes are kept in one word, in the order of memory, and
  // go out from there.
  [[gnu::always_inline]] void due(char c) {
    if (dueCount_ == kMaxDue) flush();
    const unsigned shift = std::endian::native == std::endian::little ? 8 * dueCount_ : 56 - 8 * dueCount_;
    due_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << shift;
    ++dueCount_;
  }
  [[gnu::always_inline]] void flush() {
    if (dueCount_ == 0) return;
    const std::uint64_t bytes = due_;  // a copy: the Out itself stays out of memory
    if (dueCount_ == 1) {
      w_.out.push_back(*reinterpret_cast<const char*>(&bytes));
    } else {
      w_.out.append(reinterpret_cast<const char*>(&bytes), dueCount_);
    }
    due_ = 0;
    dueCount_ = 0;
  }
  // Whether the bytes waiting are just the '{' of an object.
  [[gnu::always_inline]] bool justOpened() const {
    const std::uint64_t brace = std::endian::native == std::endian::little ? '{' : std::uint64_t('{') << 56;
    return dueCount_ == 1 && due_ == brace;
  }
  [[gnu::always_inline]] Out& open(char bracket) {
    due(bracket);
    comma_ = false;
    ++depth_;
    return *this;
  }
  [[gnu::always_inline]] Out& close(char bracket) {
    due(bracket);
    comma_ = true;
    if (--depth_ == 0) flush();
    return *this;
  }

  // What is due and the member's text: one piece when the object was just
  // opened, else the waiting brackets and then ,"name": (without its comma
  // when none is due).
  template <Plain Name, Plain... Value>
  [[gnu::always_inline]] Out& lead() {
    std::string& out = w_.out;
    if (justOpened()) {
      const auto& text = detail::kMemberText<'{', Name, Value...>;
      out.append(text.data(), text.size());
      due_ = 0;
      dueCount_ = 0;
    } else {
      flush();
      const auto& text = detail::kMemberText<',', Name, Value...>;
      const std::size_t skip = comma_ ? 0 : 1;
      out.append(text.data() + skip, text.size() - skip);
    }
    comma_ = true;
    return *this;
  }

  Writer& w_;
  std::uint64_t due_ = 0;  // bytes waiting to go out, in the order of memory
  unsigned dueCount_ = 0;
  int depth_ = 0;       // containers open
  bool comma_ = false;  // a comma goes before the next member or element
};

}  // namespace tl::json
