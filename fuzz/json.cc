// The JSON reader and writer: any value that decodes encodes to compact text
// that decodes to the same value and encodes the same again; the indented,
// raw and first-value forms agree with it.
#include "fuzz.h"
#include "json/json.h"

using namespace tl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  bool valid = !json::validate(in).has_value();
  json::Value v;
  if (!json::decode(in, v)) return 0;
  FUZZ_CHECK(valid);

  auto compact = json::encode(v);
  FUZZ_CHECK(compact.has_value());
  json::Value again;
  FUZZ_CHECK(json::decode(*compact, again).has_value());
  FUZZ_CHECK(again == v);
  FUZZ_CHECK(json::encode(again).value() == *compact);

  auto indented = json::encodeIndent(v);
  FUZZ_CHECK(indented.has_value());
  FUZZ_CHECK(json::indent(*compact) == *indented);
  // The bounded form: the whole text up to its length, its length past it.
  FUZZ_CHECK(json::indentedSize(*compact) == indented->size());
  FUZZ_CHECK(json::encodeIndent(v, indented->size()).value() == *indented);
  if (!indented->empty()) {
    auto over = json::encodeIndent(v, indented->size() - 1);
    FUZZ_CHECK(!over && over.error().is(ErrorKind::TooLarge) && over.error().size() == indented->size());
  }
  json::Value fromIndented;
  FUZZ_CHECK(json::decode(*indented, fromIndented).has_value());
  FUZZ_CHECK(fromIndented == v);

  // The text as a raw value: validated, spaces dropped, the same value.
  json::Writer raw;
  json::appendRaw(raw, in);
  FUZZ_CHECK(!raw.failed());
  json::Value fromRaw;
  FUZZ_CHECK(json::decode(raw.out, fromRaw).has_value());
  FUZZ_CHECK(fromRaw == v);

  // The first value of a stream, whatever follows it.
  json::Value first;
  FUZZ_CHECK(json::decodeFirst(std::string(in) + " x", first).has_value());
  FUZZ_CHECK(first == v);

  // A string kept as its literal when that is canonical: the same text.
  if (v.isString()) {
    json::Str s;
    FUZZ_CHECK(json::decode(in, s).has_value());
    FUZZ_CHECK(s.text() == v.asString());
    std::string out;
    s.appendJson(out);
    FUZZ_CHECK(out == *compact);
  }
  return 0;
}
