/*
 * Decodes JSON of unknown shape into a Value and writes it back. decodeAny chooses the alternative
 * by the first byte and calls itself for map members, all on one Reader, which carries the
 * position, depth and errors.
 */
#include "json/json.h"

namespace tl::json {

std::string Str::text() const {
  if (!literal_) return data_;
  std::string out;
  Reader r(data_);
  r.readString(out);
  return out;
}

void Str::appendJson(std::string& out) const {
  if (literal_) {
    out.append(data_);
  } else {
    appendString(out, data_);
  }
}

bool decodeAny(Reader& r, Value& out) {
  char c = r.peek();
  switch (c) {
    case 'n':
      // Set before the word is checked, so out has changed even when this returns false.
      out = Value(nullptr);
      return r.readLiteral("null");
    case 't':
      out = Value(true);
      return r.readLiteral("true");
    case 'f':
      out = Value(false);
      return r.readLiteral("false");
    case '"': {
      std::string s;
      if (!r.readString(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      List list;
      if (!decodeValue(r, list)) return false;
      out = Value(std::move(list));
      return true;
    }
    case '{': {
      Map map;
      bool ok = r.readObject<Reader::KeyMode::Copy>([&](const std::string& key) {
        Value v;
        if (!decodeAny(r, v)) return false;
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        map.insert_or_assign(key, std::move(v));
        return true;
      });
      if (!ok) return false;
      out = Value(std::move(map));
      return true;
    }
    default: {
      // At the end of the text peek() gives 0, which lands here and becomes the end-of-input
      // error.
      if (c != '-' && (c < '0' || c > '9')) return r.syntaxError("looking for beginning of value");
      // 1e999 overflows a double: the type error is recorded, out stays as it was and the scan
      // goes on.
      return r.readNumber<double>([&](double d) { out = Value(d); });
    }
  }
}

void encodeAny(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.out.append("null");
        } else {
          encodeValue(w, x);
        }
      },
      v.storage());
}

}  // namespace tl::json
