/*
 * Builds a client's masked frames and turns a server's byte stream back into whole messages. On
 * the way in, append() buffers bytes and next() has readHead() check and consume one head, then
 * takes the payload, keeping its place between calls when bytes run out. Fragments gather in
 * message_, while control frames that come between them are handed out on their own. A protocol
 * error goes through fail(), after which next() gives only errors and the code to close with is
 * kept.
 */
#include "bus/frames.h"

#include <cstring>
#include <random>

#include "base/utf8.h"

namespace tl::bus::ws::detail {

namespace {

bool validCloseCode(int code) {
  // 1004 to 1006 are refused: RFC 6455 reserves them, and 1005 and 1006 must not appear in a
  // frame. Codes from 1014 to 2999 are refused too.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000;
}

bool isControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 8; }

}  // namespace

// The final 1 bit keeps the state from being zero, which the shifts and XORs in next() could never
// leave.
MaskKeys::MaskKeys()
    : state_(std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32) | 1) {}

std::uint32_t MaskKeys::next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1DULL) >> 32);
}

std::size_t appendMaskedFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t key) {
  // Room for the longest head: 2 bytes, 8 of extended length and 4 of key.
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(op));  // FIN, one fragment
  std::uint64_t len = payload.size();
  if (len < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 0xFFFF) {
    // A length of 300 goes out as 126, then 0x01 0x2C, high byte first.
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(len >> 8);
    head[h++] = static_cast<unsigned char>(len);
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(len >> (8 * i));
  }
  std::memcpy(head + h, &key, 4);
  h += 4;
  std::size_t at = out.size();
  out.resize(at + h + payload.size());
  char* dst = out.data() + at;
  std::memcpy(dst, head, h);
  dst += h;
  // The payload XORed with the key, eight bytes at a time.
  std::uint64_t key8 = (static_cast<std::uint64_t>(key) << 32) | key;
  // The key went into the head in memory order and both halves of key8 are the key, so the XOR
  // lines up on either byte order. This loop stops at a multiple of 8, so i % 4 below carries on
  // at the right key byte.
  std::size_t i = 0;
  const char* src = payload.data();
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= key8;
    std::memcpy(dst + i, &v, 8);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(&key);
  for (; i < payload.size(); ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(k[i % 4]));
  return h + payload.size();
}

std::string closePayload(int code, std::string_view reason) {
  if (code == 0) return {};
  std::string p;
  p += static_cast<char>((code >> 8) & 0xFF);
  p += static_cast<char>(code & 0xFF);
  p.append(reason);
  return p;
}

bool validUtf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // ASCII eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    char32_t r;
    std::size_t n = utf8::decodeRune(p, end, r);
    // An error rune of length 1 marks a bad byte; a U+FFFD really present in the text takes three
    // bytes and passes.
    if (r == utf8::kRuneError && n == 1 && static_cast<unsigned char>(*p) >= 0x80) return false;
    p += n;
  }
  return true;
}

// Drops consumed bytes before adding more. The erase waits until over 64 KiB and more than half of
// the buffer are consumed, so it moves fewer bytes than it drops: with 70000 of 100000 consumed,
// 30000 move.
void FrameReader::append(std::string_view bytes) {
  if (at_ > 0 && at_ == in_.size()) {
    in_.clear();
    at_ = 0;
  } else if (at_ > (64 << 10) && at_ * 2 > in_.size()) {
    in_.erase(0, at_);
    at_ = 0;
  }
  in_.append(bytes);
}

Unexpected FrameReader::fail(std::string_view text, int code) {
  failed_ = true;
  failureCode_ = code;
  return Unexpected(Error(std::string(text)));
}

// Reads the head of the next frame when all of it is there; false while
// more is needed.
Result<bool> FrameReader::readHead() {
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + at_);
  const std::size_t have = in_.size() - at_;
  // Nothing is consumed until the whole head has passed, so after a false the next call parses it
  // again from its first byte.
  if (have < 2) return false;
  const bool fin = p[0] & 0x80;
  const auto op = static_cast<Opcode>(p[0] & 0x0F);
  if (p[0] & 0x70) return fail("the WebSocket frame contained illegal reserved bits", kCloseProtocolError);
  switch (op) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      break;
    default:
      return fail("the WebSocket frame contained an illegal opcode", kCloseProtocolError);
  }
  std::uint64_t len = p[1] & 0x7F;
  if (isControl(op)) {
    if (!fin) return fail("the WebSocket control frame was fragmented", kCloseProtocolError);
    if (len > 125) return fail("the WebSocket control frame size was invalid", kCloseProtocolError);
  }
  if (p[1] & 0x80) return fail("the WebSocket frame was masked", kCloseProtocolError);
  const std::size_t headSize = len == 126 ? 4 : len == 127 ? 10 : 2;
  if (have < headSize) return false;
  if (!isControl(op)) {
    if (op == Opcode::Continuation && !messageOp_) {
      return fail("the WebSocket continuation frame was unexpected", kCloseProtocolError);
    }
    if (op != Opcode::Continuation && messageOp_) {
      return fail("the WebSocket data frame was unexpected", kCloseProtocolError);
    }
  }
  if (len == 126) {
    len = (std::uint64_t{p[2]} << 8) | p[3];
    if (len < 126) return fail("the WebSocket frame size was not canonical", kCloseProtocolError);
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    // A length under 65536 has a shorter form, and the top bit must be clear.
    if (len < 0x10000 || (len >> 63) != 0) {
      return fail("the WebSocket frame size was not canonical", kCloseProtocolError);
    }
  }
  // The head alone decides, before the payload is awaited. The subtraction can't wrap, since
  // message_ holds only payloads whose lengths passed this same check.
  if (!isControl(op) && len > maxMessage_ - message_.size()) {
    return fail("message over " + std::to_string(maxMessage_ >> 20) + " MiB", kCloseTooBig);
  }
  at_ += headSize;
  inFrame_ = true;
  frameOp_ = op;
  frameFin_ = fin;
  payloadLeft_ = len;
  if (!isControl(op) && op != Opcode::Continuation) messageOp_ = op;
  return true;
}

Result<std::optional<Frame>> FrameReader::next() {
  if (failed_) return Unexpected(Error("the WebSocket connection failed"));
  for (;;) {
    if (!inFrame_) {
      auto head = readHead();
      if (!head) return Unexpected(head.error());
      if (!*head) return std::nullopt;
    }
    const std::size_t have = in_.size() - at_;
    if (isControl(frameOp_)) {
      // Control frames are small: taken whole.
      if (have < payloadLeft_) return std::nullopt;
      Frame f;
      f.op = frameOp_;
      f.payload.assign(in_, at_, payloadLeft_);
      at_ += payloadLeft_;
      inFrame_ = false;
      if (f.op == Opcode::Close && !f.payload.empty()) {
        if (f.payload.size() < 2) return fail("the WebSocket close frame payload size was invalid", kCloseProtocolError);
        // The bytes 0x03 0xE9 give 3 * 256 + 233 = 1001.
        f.closeCode = (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
        if (!validCloseCode(f.closeCode)) {
          return fail("the WebSocket close frame reason code was invalid", kCloseProtocolError);
        }
        f.reason = f.payload.substr(2);
        if (!validUtf8(f.reason)) {
          return fail("the WebSocket close frame payload was not valid utf8", kCloseProtocolError);
        }
      }
      return f;
    }
    // A data frame's payload joins the message as it comes.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, have));
    message_.append(in_, at_, take);
    at_ += take;
    payloadLeft_ -= take;
    if (payloadLeft_ > 0) return std::nullopt;
    inFrame_ = false;
    if (!frameFin_) continue;
    Frame f;
    f.op = *messageOp_;
    f.payload = std::move(message_);
    // A moved-from string has no promised content, and the size limit counts on message_ being
    // empty when a message starts.
    message_.clear();
    messageOp_.reset();
    // Checked on the whole message, since a character may be split between fragments.
    if (f.op == Opcode::Text && !validUtf8(f.payload)) {
      return fail("the WebSocket frame payload was not valid utf8", kCloseBadPayload);
    }
    return f;
  }
}

}  // namespace tl::bus::ws::detail
