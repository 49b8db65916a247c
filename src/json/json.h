// Typed JSON encoding and decoding.
//
// A record describes its JSON shape once, as a table of fields shared by
// the encoder and the decoder:
//
//   template <> struct json::Shape<AckMeta> {
//     static constexpr json::Field<AckMeta> kFields[] = {
//         json::field<&AckMeta::forId>("for_id"),
//         json::field<&AckMeta::reason>("reason", json::kOmitEmpty),
//     };
//   };
//
// Field types: std::string, bool, integers, doubles, Raw, Value,
// std::optional<T> (absent is null, or left out with kOmitEmpty),
// std::vector<T>, std::map<std::string, T> (written sorted by key) and
// records with a Shape.
//
// Decoding matches members exactly, then without regard to ASCII case;
// unknown members are ignored; null leaves a field as it was; a value of the
// wrong JSON type fails the whole decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "json/out.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tl::json {

template <class T>
struct Shape;

template <class T>
struct Field {
  std::string_view key;
  bool omitEmpty;
  bool (*decode)(Reader&, T&);
  void (*encode)(Writer&, const T&);
  bool (*isEmpty)(const T&);
};

template <class T>
concept Record = requires { Shape<T>::kFields; };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace detail

bool decodeAny(Reader& r, Value& out);
void encodeAny(Writer& w, const Value& v);

template <class T>
bool decodeValue(Reader& r, T& out);
template <class T>
void encodeValue(Writer& w, const T& v);
template <class T>
bool isEmptyValue(const T& v);

template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> field(std::string_view key, bool omit = false) {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  return Field<C>{
      key,
      omit,
      [](Reader& r, C& c) { return decodeValue(r, c.*Member); },
      [](Writer& w, const C& c) { encodeValue(w, c.*Member); },
      [](const C& c) { return isEmptyValue(c.*Member); },
  };
}

template <Record T>
const Field<T>* findField(std::string_view key) {
  for (const auto& f : Shape<T>::kFields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : Shape<T>::kFields) {
    if (equalFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

template <Record T>
bool decodeRecord(Reader& r, T& out) {
  return r.readObject<Reader::KeyMode::View>([&](std::string_view key) {
    if (const Field<T>* f = findField<T>(key)) {
      r.setField(f->key);
      return f->decode(r, out);
    }
    return r.skipValue();
  });
}

template <class T>
bool decodeValue(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, Raw>) {
    std::string_view span;
    if (!r.skipValue(span)) return false;
    out.assign(span);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return decodeAny(r, out);
  } else {
    char c = r.peek();
    if (c == 'n') return r.readLiteral("null");  // null leaves the target as it was
    if constexpr (std::is_same_v<T, Str>) {
      if (c != '"') return r.typeError("string");
      std::string_view lit;
      bool canonical;
      if (!r.readStringLiteral(lit, canonical)) return false;
      if (canonical) {
        out = Str::canonicalLiteral(lit);
      } else {
        std::string text;
        Reader again(lit);
        again.readString(text);
        out = Str(std::move(text));
      }
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return r.typeError("string");
      return r.readString(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c == 't') {
        out = true;
        return r.readLiteral("true");
      }
      if (c == 'f') {
        out = false;
        return r.readLiteral("false");
      }
      return r.typeError("bool");
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.typeError(numberTypeName<T>());
      return r.readNumber<T>([&](T v) { out = v; });
    } else if constexpr (detail::IsOptional<T>::value) {
      if (!out) out.emplace();
      return decodeValue(r, *out);
    } else if constexpr (detail::IsVector<T>::value) {
      if (c != '[') return r.typeError("array");
      auto clear = [&] { out.clear(); };  // only once the depth guard has let the array in
      return r.readArray(clear, [&] {
        out.emplace_back();
        return decodeValue(r, out.back());
      });
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (c != '{') return r.typeError("map");
      return r.readObject<Reader::KeyMode::Copy>([&](const std::string& key) {
        typename T::mapped_type v{};
        if (!decodeValue(r, v)) return false;
        out.insert_or_assign(key, std::move(v));
        return true;
      });
    } else if constexpr (Record<T>) {
      if (c != '{') return r.typeError("object");
      return decodeRecord(r, out);
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
}

template <Record T>
void encodeRecord(Writer& w, const T& v) {
  Out o(w);
  o.beginObject();
  for (const auto& f : Shape<T>::kFields) {
    if (f.omitEmpty && f.isEmpty(v)) continue;
    o.key(f.key);
    f.encode(w, v);
  }
  o.endObject();
}

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    if (!v.present()) {
      w.out.append("null");
    } else {
      appendRaw(w, v.view());
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    encodeAny(w, v);
  } else if constexpr (std::is_same_v<T, Str>) {
    v.appendJson(w.out);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    appendString(w.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    appendInt(w.out, v);
  } else if constexpr (std::is_integral_v<T>) {
    appendUint(w.out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    appendDouble(w, static_cast<double>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.out.append("null");
    } else {
      encodeValue(w, *v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    Out o(w);
    o.beginArray();
    for (const auto& e : v) {
      o.item();
      encodeValue(w, e);
    }
    o.endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    Out o(w);
    o.beginObject();
    for (const auto& [k, e] : v) {
      o.keyText(k);
      encodeValue(w, e);
    }
    o.endObject();
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    return v.text().empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Str>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never left out
  }
}

// Decodes a whole text: only white space may follow the value; an empty
// text fails with "unexpected end of JSON input".
template <class T>
[[nodiscard]] Result<void> decode(std::string_view text, T& out) {
  Reader r(text, Reader::Mode::Whole);
  r.skipWs();
  if (decodeValue(r, out)) r.finishWhole();
  if (auto e = r.error()) return Unexpected(std::move(*e));
  return {};
}

// Decodes the first value of a text and ignores what follows it, as a
// stream decoder would; an empty text (or only white space) fails with "EOF".
template <class T>
[[nodiscard]] Result<void> decodeFirst(std::string_view text, T& out) {
  Reader r(text, Reader::Mode::First);
  r.skipWs();
  if (r.atEnd()) return Unexpected(Error("EOF", ErrorKind::EndOfInput));
  decodeValue(r, out);
  if (auto e = r.error()) return Unexpected(std::move(*e));
  return {};
}

// Appends the compact JSON of v to out; on failure out is left as it was.
template <class T>
[[nodiscard]] Result<void> encodeTo(std::string& out, const T& v) {
  Writer w;
  w.out.swap(out);
  std::size_t mark = w.out.size();
  encodeValue(w, v);
  if (w.failed()) {
    w.out.resize(mark);
    out.swap(w.out);
    return Unexpected(*w.error());
  }
  out.swap(w.out);
  return {};
}

template <class T>
[[nodiscard]] Result<std::string> encode(const T& v) {
  Writer w;
  w.out.reserve(256);
  encodeValue(w, v);
  if (w.failed()) return Unexpected(*w.error());
  // Escaping makes room for the worst case: give it back when the text is kept.
  if (w.out.capacity() > 2 * w.out.size() + 4096) w.out.shrink_to_fit();
  return std::move(w.out);
}

// The indented form: two spaces a level, no trailing newline. When it
// would be longer than maxBytes: an ErrorKind::TooLarge error whose size()
// is its length, and nothing that long is made.
template <class T>
[[nodiscard]] Result<std::string> encodeIndent(const T& v, std::size_t maxBytes = SIZE_MAX) {
  // The compact form goes to a per-thread buffer that keeps its pages from
  // one call to the next; only the indented text is new memory.
  thread_local std::string scratch;
  Writer w;
  w.out.swap(scratch);
  w.out.clear();
  encodeValue(w, v);
  Result<std::string> result;
  if (w.failed()) {
    result = Unexpected(*w.error());
  } else if (std::size_t n = maxBytes == SIZE_MAX ? 0 : indentedSize(w.out); n > maxBytes) {
    result = Unexpected(Error::tooLarge(fmt::format("indented text of {} bytes over {}", n, maxBytes), n));
  } else {
    result = indent(w.out);
  }
  if (w.out.capacity() <= (64u << 20)) scratch.swap(w.out);
  return result;
}

}  // namespace tl::json
