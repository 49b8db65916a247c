// WebSocket framing (RFC 6455) for the load program's two bus ends: frames
// are appended to an output string and parsed in place in one growing input
// buffer, so that a message costs no allocation and no copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl::load::ws {

enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Appends the header of one final frame of len payload bytes. A masked
// frame (client to server) gets the all-zero key, which leaves the payload
// bytes as they are.
inline void appendHeader(std::string& out, std::uint8_t opcode, std::size_t len, bool masked) {
  char h[14];
  std::size_t n = 0;
  h[n++] = static_cast<char>(0x80 | opcode);
  const std::uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    h[n++] = static_cast<char>(m | len);
  } else if (len < 65536) {
    h[n++] = static_cast<char>(m | 126);
    h[n++] = static_cast<char>(len >> 8);
    h[n++] = static_cast<char>(len);
  } else {
    h[n++] = static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) h[n++] = static_cast<char>(static_cast<std::uint64_t>(len) >> (8 * i));
  }
  if (masked) {
    std::memset(h + n, 0, 4);
    n += 4;
  }
  out.append(h, n);
}

inline void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload, bool masked) {
  appendHeader(out, opcode, payload.size(), masked);
  out.append(payload);
}

// XORs a payload with its 4-byte key, 8 bytes at a time.
inline void unmask(char* p, std::size_t len, const unsigned char* key) {
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  if (k4 == 0) return;
  const std::uint64_t k8 = static_cast<std::uint64_t>(k4) | (static_cast<std::uint64_t>(k4) << 32);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < len; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// Reads frames from bytes as they arrive: prepare() gives space to read
// into, commit() counts what was read, drain() hands over every whole
// message (fragmented ones joined) and every control frame.
class Reader {
 public:
  explicit Reader(std::size_t capacity = 256 * 1024) : buf_(capacity) {}

  // Space for the next read; moves a partial frame to the front first and
  // grows the buffer when it is full.
  std::pair<char*, std::size_t> prepare() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    return {buf_.data() + end_, buf_.size() - end_};
  }
  void commit(std::size_t n) { end_ += n; }

  // Unparsed bytes (before the first frame: an HTTP head), and dropping them.
  std::string_view pending() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

  // Calls onMessage(opcode, payload) for each complete message or control
  // frame; false on a framing error (a continuation without a start).
  template <class F>
  bool drain(F&& onMessage) {
    while (end_ - begin_ >= 2) {
      auto* p = reinterpret_cast<unsigned char*>(buf_.data() + begin_);
      const std::size_t avail = end_ - begin_;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t op = p[0] & 0x0f;
      const bool masked = (p[1] & 0x80) != 0;
      std::uint64_t len = p[1] & 0x7f;
      std::size_t h = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
        h = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        h = 10;
      }
      const std::size_t keyAt = h;
      if (masked) h += 4;
      if (avail < h || avail - h < len) break;
      char* payload = buf_.data() + begin_ + h;
      if (masked) unmask(payload, len, p + keyAt);
      std::string_view pl(payload, len);
      begin_ += h + len;
      if (op >= 8) {
        onMessage(op, pl);
      } else if (op == Continuation) {
        if (!inPartial_) return false;
        partial_.append(pl);
        if (fin) {
          inPartial_ = false;
          onMessage(partialOp_, std::string_view(partial_));
        }
      } else if (!fin) {
        inPartial_ = true;
        partialOp_ = op;
        partial_.assign(pl);
      } else {
        onMessage(op, pl);
      }
    }
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
  }

 private:
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string partial_;
  std::uint8_t partialOp_ = Text;
  bool inPartial_ = false;
};

}  // namespace tl::load::ws
