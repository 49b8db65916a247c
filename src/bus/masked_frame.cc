/*
 * Builds a client's text frame at the end of a byte vector: a head with the shortest length form
 * that fits and the key, then the text XORed with that key. next() steps a 64-bit state to supply
 * keys; the key comes in as an argument, so drawing one for each frame is up to the caller.
 */
#include "bus/masked_frame.h"

#include <cstring>
#include <random>

namespace tl::bus::ws::detail {

// Or-ing in 1 rules out a zero state, from which next() would return 0 each time.
MaskKeys::MaskKeys()
    : state_(std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32) | 1) {}

std::uint32_t MaskKeys::next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1DULL) >> 32);
}

std::size_t appendMaskedTextFrame(std::vector<char>& out, std::string_view text, std::uint32_t key) {
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = 0x81;  // FIN, text
  std::uint64_t len = text.size();
  if (len < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 0xFFFF) {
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
  // Grows once for head and text together; dst is taken only afterwards, as resizing may move the
  // buffer.
  out.resize(at + h + text.size());
  char* dst = out.data() + at;
  std::memcpy(dst, head, h);
  dst += h;
  // The payload XORed with the key, eight bytes at a time.
  std::uint64_t key8 = (static_cast<std::uint64_t>(key) << 32) | key;
  std::size_t i = 0;
  const char* src = text.data();
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= key8;
    std::memcpy(dst + i, &v, 8);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(&key);
  for (; i < text.size(); ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(k[i % 4]));
  return h + text.size();
}

}  // namespace tl::bus::ws::detail
