// The event-stream parser: the same events, last event id and
// error whether the stream comes whole, byte by byte or in random pieces,
// also when the handler stops the parser after some events.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "model/sse_parser.h"

using namespace tl;

namespace {

struct Event {
  std::string type, data, id;
  bool operator==(const Event&) const = default;
};

struct Outcome {
  std::vector<Event> events;
  std::string lastEventId;
  std::string error;
  bool stopped = false;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view in, fuzz::Cut cut, std::size_t stopAfter) {
  Outcome o;
  model::SseParser p;
  // Every other event is left once, then taken when fed again.
  bool leave = false;
  auto onEvent = [&](const model::SseEvent& e) {
    leave = !leave;
    if (leave) return model::SseTake::Left;
    o.events.push_back({std::string(e.type), std::string(e.data), std::string(e.lastEventId)});
    return o.events.size() != stopAfter ? model::SseTake::Taken : model::SseTake::Stop;
  };
  std::string unused;
  fuzz::feedPieces(in, cut, [&](std::string_view piece) {
    // Fed on after a stop: later bytes must be ignored.
    unused.append(piece);
    while (!unused.empty()) {
      const std::size_t used = p.feed(unused, onEvent);
      FUZZ_CHECK(used == unused.size() || leave);
      unused.erase(0, used);
    }
    return true;
  });
  p.finish();
  o.lastEventId = p.lastEventId();
  o.error = p.error() ? p.error()->text() : "";
  o.stopped = p.stopped();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::size_t stopAfter = fuzz::hash(in) % 4;  // 0: never
  Outcome whole = parse(in, fuzz::Cut::Whole, stopAfter);
  for (const Event& e : whole.events) {
    FUZZ_CHECK(!e.type.empty());
    FUZZ_CHECK(e.type.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(e.id.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(e.data.find('\r') == std::string::npos);
  }
  FUZZ_CHECK(stopAfter == 0 || whole.events.size() <= stopAfter);
  FUZZ_CHECK(parse(in, fuzz::Cut::Bytes, stopAfter) == whole);
  FUZZ_CHECK(parse(in, fuzz::Cut::Random, stopAfter) == whole);
  return 0;
}
