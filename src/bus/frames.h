// Internal to the WebSocket client: the frames of RFC 6455 as a client
// speaks them. FrameWriter appends masked frames (text, ping, pong,
// close); FrameReader takes a server's bytes in any cut and gives its
// messages and control frames one at a time, or the protocol error that
// ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::bus::ws::detail {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes this client sends.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseBadPayload = 1007;
inline constexpr int kCloseTooBig = 1009;

// Masking keys from xorshift64*: they need only be hard to predict for the
// peer's intermediaries, not secret. Seeded from the system's random device.
class MaskKeys {
 public:
  MaskKeys();
  std::uint32_t next();

 private:
  std::uint64_t state_;
};

// Appends one whole frame (FIN set) of the opcode holding payload, masked
// with key as a client's frames are; returns the bytes appended.
std::size_t appendMaskedFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t key);
// A close frame's payload: the code, then the reason; empty for code 0.
std::string closePayload(int code, std::string_view reason = {});

// What the peer sent: a whole message (text or binary), or a control frame.
struct Frame {
  Opcode op = Opcode::Text;
  std::string payload;  // the message, or the control frame's payload
  // For a close frame: its code (0 when it had none) and reason.
  int closeCode = 0;
  std::string reason;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

  // Takes the next bytes from the peer.
  void append(std::string_view bytes);
  // The next whole message or control frame, nothing while more bytes are
  // needed, or the protocol error that ends the connection (its text as
  // the connection reports it; failureCloseCode() tells the code to close
  // with).
  [[nodiscard]] Result<std::optional<Frame>> next();
  // The code a failed connection closes with after next()'s error.
  int failureCloseCode() const { return failureCode_; }

 private:
  Unexpected fail(std::string_view text, int code);
  [[nodiscard]] Result<bool> readHead();

  std::size_t maxMessage_;
  std::string in_;  // unparsed bytes from at_ on
  std::size_t at_ = 0;
  // The frame under way: its head read, payloadLeft_ bytes of it to come.
  bool inFrame_ = false;
  Opcode frameOp_ = Opcode::Text;
  bool frameFin_ = false;
  std::uint64_t payloadLeft_ = 0;
  // The message under way (its first frame's opcode), over its frames.
  std::optional<Opcode> messageOp_;
  std::string message_;
  int failureCode_ = kCloseProtocolError;
  bool failed_ = false;
};

// Whether text is valid UTF-8.
bool validUtf8(std::string_view text);

}  // namespace tl::bus::ws::detail
