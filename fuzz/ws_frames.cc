// The WebSocket frame reader: the same frames and the same error whether a
// server's bytes come whole, byte by byte or in random pieces; no message
// over the limit, every text message valid UTF-8.
#include <string>
#include <vector>

#include "bus/frames.h"
#include "fuzz.h"

using namespace tl;
using bus::ws::detail::FrameReader;
using bus::ws::detail::Opcode;

namespace {

constexpr std::size_t kLimit = 4096;

struct Outcome {
  std::vector<std::string> frames;
  std::string error;
  int closeCode = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view in, fuzz::Cut cut) {
  Outcome o;
  FrameReader reader(kLimit);
  fuzz::feedPieces(in, cut, [&](std::string_view piece) {
    reader.append(piece);
    for (;;) {
      auto f = reader.next();
      if (!f) {
        o.error = f.error().text();
        o.closeCode = reader.failureCloseCode();
        return false;
      }
      if (!*f) return true;
      const auto& frame = **f;
      if (frame.op == Opcode::Text || frame.op == Opcode::Binary) FUZZ_CHECK(frame.payload.size() <= kLimit);
      if (frame.op == Opcode::Text) FUZZ_CHECK(bus::ws::detail::validUtf8(frame.payload));
      if (frame.op == Opcode::Ping || frame.op == Opcode::Pong || frame.op == Opcode::Close) {
        FUZZ_CHECK(frame.payload.size() <= 125);
      }
      o.frames.push_back(std::to_string(static_cast<int>(frame.op)) + ":" + std::to_string(frame.closeCode) + ":" +
                         frame.payload);
    }
  });
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  Outcome whole = read(in, fuzz::Cut::Whole);
  FUZZ_CHECK(read(in, fuzz::Cut::Bytes) == whole);
  FUZZ_CHECK(read(in, fuzz::Cut::Random) == whole);
  return 0;
}
