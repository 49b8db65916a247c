// Chunk reading, accumulation and translation: an answer body read whole,
// byte by byte or in random pieces gives the same chunks, text, tool calls,
// stop reason and errors.
#include <string>
#include <vector>

#include "fuzz.h"
#include "model/model_client.h"
#include "model/stream.h"

using namespace tl;

namespace {

struct Outcome {
  std::string text, stopReason;
  std::vector<std::string> toolCalls;
  std::string readerError, collectorError;
  std::size_t chunks = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view body, fuzz::Cut cut) {
  Outcome o;
  std::string streamed;
  StreamCollector collector([&](std::string_view t) { streamed.append(t); });
  ChunkReader reader([&](const Chunk& c) {
    ++o.chunks;
    collector.add(c);
  });
  fuzz::feedPieces(body, cut, [&](std::string_view piece) { return reader.feed(piece); });
  reader.finish();
  if (!reader.error()) collector.finish();
  const StreamResult& r = collector.result();
  FUZZ_CHECK(streamed == r.text || collector.error());
  o.text = r.text;
  o.stopReason = r.stopReason;
  for (const auto& t : r.toolCalls) o.toolCalls.push_back(t.id + '\0' + t.name + '\0' + t.arguments);
  o.readerError = reader.error() ? reader.error()->text() : "";
  o.collectorError = collector.error() ? collector.error()->text() : "";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::text(data, size);
  Outcome whole = read(body, fuzz::Cut::Whole);
  FUZZ_CHECK(read(body, fuzz::Cut::Bytes) == whole);
  FUZZ_CHECK(read(body, fuzz::Cut::Random) == whole);
  return 0;
}
