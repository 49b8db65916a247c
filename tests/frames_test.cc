// The WebSocket frames a client writes and reads, without a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/frames.h"

namespace tl {
namespace {

using bus::ws::detail::appendMaskedFrame;
using bus::ws::detail::Frame;
using bus::ws::detail::FrameReader;
using bus::ws::detail::Opcode;

// A server's frame: unmasked, with the length in its shortest form unless
// told otherwise.
std::string serverFrame(Opcode op, std::string_view payload, bool fin = true, int lengthForm = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | static_cast<int>(op));
  std::uint64_t n = payload.size();
  // Zero picks the shortest form that holds n: 125 gives form 1, 126 and 65535 give form 2, 65536
  // gives form 3. A nonzero lengthForm overrides this, so a five-byte payload can be written with
  // a 16-bit or 64-bit length, which the reader must refuse.
  int form = lengthForm ? lengthForm : n < 126 ? 1 : n <= 0xFFFF ? 2 : 3;
  if (form == 1) {
    f += static_cast<char>(n);
  } else if (form == 2) {
    // 126 and 127 in the length byte are not lengths but markers: a 16-bit or a 64-bit length
    // follows, high byte first.
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(127);
    // The first turn shifts by 56 bits and the last by 0, so 70000 (0x11170) becomes 00 00 00 00
    // 00 01 11 70.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  }
  return f.append(payload);
}

// The sizes stand on both sides of each change of length form (125 and 126, 65535 and 65536), with
// the empty payload and one well inside the longest form.
TEST(Frames, AMaskedFrameCarriesItsPayloadInEveryLengthForm) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string out = "x";  // appended after what is there
    const std::uint32_t key = 0xA1B2C3D4;
    std::size_t wrote = appendMaskedFrame(out, Opcode::Text, payload, key);
    ASSERT_EQ(wrote, out.size() - 1) << n;
    const auto* f = reinterpret_cast<const unsigned char*>(out.data() + 1);
    EXPECT_EQ(f[0], 0x81) << n;  // FIN, text
    EXPECT_TRUE(f[1] & 0x80) << n;  // masked
    // The test parses the header by hand. The variable at ends as the offset of the four mask
    // bytes: 2, 4 or 10, depending on the length form.
    std::size_t len = f[1] & 0x7F, at = 2;
    if (len == 126) {
      len = (std::size_t{f[2]} << 8) | f[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | f[i];
      at = 10;
    }
    // A longer form than needed would still decode to the right length, so the form itself is
    // checked through at.
    EXPECT_EQ(at, n < 126 ? 2u : n <= 0xFFFF ? 4u : 10u) << n;
    ASSERT_EQ(len, n);
    unsigned char mask[4];
    std::memcpy(mask, f + at, 4);
    // The mask is compared with the key as it lies in memory, so the frame must carry the key's
    // bytes in the host's own order.
    EXPECT_EQ(std::memcmp(mask, &key, 4), 0);
    std::string unmasked(n, '\0');
    // XOR with the same mask undoes the masking. The mask index counts from the start of the
    // payload, not of the frame.
    for (std::size_t i = 0; i < n; ++i) unmasked[i] = static_cast<char>(f[at + 4 + i] ^ mask[i % 4]);
    EXPECT_EQ(unmasked, payload) << n;
    // Header, mask and payload must account for every byte written: for n = 126 that is 4 + 4 +
    // 126 = 134.
    EXPECT_EQ(wrote, at + 4 + n);
  }
  // A close code is two bytes, high byte first: 1001 is 0x03E9. Code 0 stands for no code and
  // gives an empty payload.
  EXPECT_EQ(bus::ws::detail::closePayload(1001), std::string("\x03\xe9", 2));
  EXPECT_EQ(bus::ws::detail::closePayload(0), "");
}

// Bytes from a server and what the reader must make of them. The frames listed are those given
// before the error, and closeCode is compared only in cases that expect an error.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> frames;  // "op:payload", and for a close "close:CODE:REASON"
  std::string error;                // the error after them, if any
  int closeCode = 0;                // the code a failure closes with
};

// Writes a frame in the form ReadCase lists. A message sent in fragments comes out of the reader
// as one frame, so it shows as one entry under its first opcode.
std::string describe(const Frame& f) {
  if (f.op == Opcode::Close) return "close:" + std::to_string(f.closeCode) + ":" + f.reason;
  const char* op = f.op == Opcode::Text ? "text" : f.op == Opcode::Binary ? "binary" : f.op == Opcode::Ping ? "ping" : "pong";
  return std::string(op) + ":" + f.payload;
}

TEST(Frames, TheReaderGivesTheSameFramesAndErrorsHoweverTheBytesAreCut) {
  const std::string big(70000, 'b');
  // "over the limit" sends 1 + 1048576 bytes in two fragments, one byte more than the reader's
  // limit of 1 << 20, so the limit has to count the whole message. Bad UTF-8 closes with 1007 in a
  // text message but with 1002 in a close reason.
  std::vector<ReadCase> cases = {
      {"text", serverFrame(Opcode::Text, "hello"), {"text:hello"}, ""},
      {"empty", serverFrame(Opcode::Text, ""), {"text:"}, ""},
      {"large", serverFrame(Opcode::Binary, big), {"binary:" + big}, ""},
      {"fragments with a ping between",
       serverFrame(Opcode::Text, "he", false) + serverFrame(Opcode::Ping, "p") +
           serverFrame(Opcode::Continuation, "l", false) + serverFrame(Opcode::Continuation, "lo"),
       {"ping:p", "text:hello"}, ""},
      {"two messages and a pong", serverFrame(Opcode::Text, "a") + serverFrame(Opcode::Pong, "") + serverFrame(Opcode::Text, "b"),
       {"text:a", "pong:", "text:b"}, ""},
      {"close with a reason", serverFrame(Opcode::Close, std::string("\x03\xe8", 2) + "bye"), {"close:1000:bye"}, ""},
      {"close without a code", serverFrame(Opcode::Close, ""), {"close:0:"}, ""},
      {"utf-8 across fragments", serverFrame(Opcode::Text, "\xc3", false) + serverFrame(Opcode::Continuation, "\xa9"),
       {"text:\xc3\xa9"}, ""},
      {"reserved bits", std::string("\xc1\x00", 2), {}, "the WebSocket frame contained illegal reserved bits", 1002},
      {"unknown opcode", std::string("\x83\x00", 2), {}, "the WebSocket frame contained an illegal opcode", 1002},
      {"fragmented ping", serverFrame(Opcode::Ping, "", false), {}, "the WebSocket control frame was fragmented", 1002},
      {"long ping", serverFrame(Opcode::Ping, std::string(126, 'p')), {}, "the WebSocket control frame size was invalid", 1002},
      {"masked", std::string("\x81\x80\x01\x02\x03\x04", 6), {}, "the WebSocket frame was masked", 1002},
      {"continuation first", serverFrame(Opcode::Continuation, "x"), {}, "the WebSocket continuation frame was unexpected", 1002},
      {"text inside a message", serverFrame(Opcode::Text, "a", false) + serverFrame(Opcode::Text, "b"), {},
       "the WebSocket data frame was unexpected", 1002},
      {"16-bit length under 126", serverFrame(Opcode::Text, "short", true, 2), {}, "the WebSocket frame size was not canonical", 1002},
      {"64-bit length under 65536", serverFrame(Opcode::Text, "short", true, 3), {}, "the WebSocket frame size was not canonical", 1002},
      {"over the limit", serverFrame(Opcode::Text, "a", false) + serverFrame(Opcode::Continuation, std::string(1 << 20, 'c')),
       {}, "message over 1 MiB", 1009},
      {"not utf-8", serverFrame(Opcode::Text, "ok") + serverFrame(Opcode::Text, "\xff"), {"text:ok"},
       "the WebSocket frame payload was not valid utf8", 1007},
      {"close of one byte", serverFrame(Opcode::Close, "\x03"), {}, "the WebSocket close frame payload size was invalid", 1002},
      {"close code 1005", serverFrame(Opcode::Close, "\x03\xed"), {}, "the WebSocket close frame reason code was invalid", 1002},
      {"close reason not utf-8", serverFrame(Opcode::Close, "\x03\xe8\xff"), {},
       "the WebSocket close frame payload was not valid utf8", 1002},
  };
  for (const auto& c : cases) {
    // Each case is read whole, byte by byte and in sevens. The small pieces cut through headers,
    // lengths and multi-byte characters, which must change nothing.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      FrameReader reader(1 << 20);
      std::vector<std::string> frames;
      std::string error;
      // Reading stops at the first error; the bytes after it are not handed over.
      for (std::size_t at = 0; at < c.bytes.size() && error.empty(); at += piece) {
        reader.append(std::string_view(c.bytes).substr(at, piece));
        // One append can complete several frames, so the reader is drained before it gets more
        // bytes.
        for (;;) {
          auto f = reader.next();
          if (!f) {
            error = f.error().text();
            break;
          }
          // A result that is neither an error nor a frame means the reader needs more bytes.
          if (!*f) break;
          frames.push_back(describe(**f));
        }
      }
      EXPECT_EQ(frames, c.frames) << c.name << " in pieces of " << piece;
      EXPECT_EQ(error, c.error) << c.name << " in pieces of " << piece;
      if (!c.error.empty()) {
        EXPECT_EQ(reader.failureCloseCode(), c.closeCode) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace tl
