// The newline-delimited envelope decoder: the same envelopes and error
// whether the stream comes whole, byte by byte or in random pieces, with or
// without a limit; every envelope kept encodes, and decodes back the same.
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/ndjson_decoder.h"

using namespace tl;

namespace {

struct Outcome {
  std::vector<std::string> envelopes;  // encoded
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view in, fuzz::Cut cut, std::size_t limit) {
  platform::NdjsonDecoder d;
  d.setLimit(limit);
  bool open = true;
  fuzz::feedPieces(in, cut, [&](std::string_view piece) { return open = d.feed(piece); });
  if (open) d.finish();
  platform::ReplayResult r = d.take();
  Outcome o;
  for (const bus::Envelope& e : r.envelopes) {
    auto text = json::encode(e);
    FUZZ_CHECK(text.has_value());
    bus::Envelope back;
    FUZZ_CHECK(json::decode(*text, back).has_value());
    FUZZ_CHECK(json::encode(back).value() == *text);
    o.envelopes.push_back(std::move(*text));
  }
  o.error = r.err ? r.err->text() : "";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::size_t limit = fuzz::hash(in) % 4;  // 0: none
  Outcome whole = decode(in, fuzz::Cut::Whole, limit);
  FUZZ_CHECK(limit == 0 || whole.envelopes.size() <= limit);
  if (limit == 0) {
    platform::ReplayResult all = platform::decodeNdjson(in);
    FUZZ_CHECK(all.envelopes.size() == whole.envelopes.size());
  }
  FUZZ_CHECK(decode(in, fuzz::Cut::Bytes, limit) == whole);
  FUZZ_CHECK(decode(in, fuzz::Cut::Random, limit) == whole);
  return 0;
}
