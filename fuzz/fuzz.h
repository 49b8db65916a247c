// Shared by the fuzz programs: a check that aborts with its text (libFuzzer
// then keeps the input), and the cutting of an input into pieces for the
// parsers that are fed a stream piece by piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tl::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tl::fuzz::checkFailed(#cond, __FILE__, __LINE__))

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// FNV-1a: seeds choices that must replay the same way for a saved input.
inline std::uint64_t hash(std::string_view s) {
  std::uint64_t x = 1469598103934665603ull;
  for (unsigned char c : s) x = (x ^ c) * 1099511628211ull;
  return x;
}

// How a stream is cut: whole, one byte at a time, or pieces of 0 to 64
// bytes whose sizes come from a generator seeded with the text's hash.
enum class Cut { Whole, Bytes, Random };
inline constexpr Cut kCuts[] = {Cut::Whole, Cut::Bytes, Cut::Random};

// Calls feed with the successive pieces of s until it returns false.
template <class F>
void feedPieces(std::string_view s, Cut cut, F&& feed) {
  if (cut == Cut::Whole) {
    feed(s);
    return;
  }
  std::uint64_t x = hash(s) | 1;
  while (!s.empty()) {
    std::size_t n = 1;
    if (cut == Cut::Random) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      n = std::min<std::size_t>(x % 65, s.size());
    }
    if (!feed(s.substr(0, n))) return;
    s.remove_prefix(n);
  }
}

}  // namespace tl::fuzz
