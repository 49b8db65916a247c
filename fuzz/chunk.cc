// The reading of a streamed answer: a body read whole, byte by byte or in
// random pieces, and read with pauses after some fragments, gives the same
// fragments, text, tool calls, stop reason, token counts and error.
#include <string>
#include <vector>

#include "fuzz.h"
#include "model/answer_reader.h"

using namespace tl;

namespace {

struct Outcome {
  std::string id, text, stopReason;
  std::vector<std::string> fragments, toolCalls;
  std::string usage;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// leaveEvery: the fragment handler leaves every so many offers (0: never)
// for later, and what was not used is fed again at once, before the next
// piece, as the connection does.
Outcome read(std::string_view body, fuzz::Cut cut, std::size_t leaveEvery) {
  Outcome o;
  std::size_t offers = 0;
  model::AnswerReader reader([&](std::string_view t) {
    if (leaveEvery != 0 && ++offers % leaveEvery == 0) return false;
    o.fragments.emplace_back(t);
    return true;
  });
  std::string unused;
  fuzz::feedPieces(body, cut, [&](std::string_view piece) {
    unused.append(piece);
    for (;;) {
      const std::size_t used = reader.feed(unused);
      if (reader.error()) return false;
      unused.erase(0, used);
      // Left: the same chunk is offered again, and taken this time.
      if (unused.empty()) return true;
    }
  });
  reader.finish();
  model::ModelAnswer a = reader.take();
  std::string streamed;
  for (const auto& f : o.fragments) {
    FUZZ_CHECK(!f.empty());
    streamed += f;
  }
  FUZZ_CHECK(streamed == a.text);
  o.id = a.id;
  o.text = a.text;
  o.stopReason = a.stopReason;
  for (const auto& t : a.toolCalls) o.toolCalls.push_back(t.id + '\0' + t.name + '\0' + t.arguments);
  if (a.usage) o.usage = std::to_string(a.usage->promptTokens) + "/" + std::to_string(a.usage->completionTokens);
  o.error = reader.error() ? reader.error()->text() : "";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::text(data, size);
  Outcome whole = read(body, fuzz::Cut::Whole, 0);
  FUZZ_CHECK(read(body, fuzz::Cut::Bytes, 0) == whole);
  FUZZ_CHECK(read(body, fuzz::Cut::Random, 0) == whole);
  FUZZ_CHECK(read(body, fuzz::Cut::Random, 2 + fuzz::hash(body) % 3) == whole);
  return 0;
}
