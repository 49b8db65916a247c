// Byte scanning for the JSON reader and writer: sixteen bytes at a time
// with SSE2 (part of every x86-64), a byte at a time otherwise and for the
// last bytes of a text.
//
// A scan looks for the bytes of one class; a class gives mask() (its bytes
// in a block, one bit each) and has() (whether one byte is of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tl::json::scan {

constexpr int kBlock = 16;

#if defined(__SSE2__)
inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bytes below 0x20 or from 0x80 up (negative as signed bytes).
inline __m128i ctlOrHigh(__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
// Bytes below 0x20 alone.
inline __m128i ctl(__m128i v) { return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)); }
inline __m128i high(__m128i v) { return _mm_cmplt_epi8(v, _mm_setzero_si128()); }
inline __m128i ltGtAmp(__m128i v) { return _mm_or_si128(_mm_or_si128(eq(v, '<'), eq(v, '>')), eq(v, '&')); }
inline __m128i quoteOrBackslash(__m128i v) { return _mm_or_si128(eq(v, '"'), eq(v, '\\')); }
inline unsigned bits(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
#endif

inline bool isLtGtAmp(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// '"', '\\' and bytes below 0x20: where a string body ends or has an escape
// or a byte it may not hold, all a string needs looked at to be validated.
struct StringEnd {
#if defined(__SSE2__)
  static unsigned mask(__m128i v) { return bits(_mm_or_si128(quoteOrBackslash(v), ctl(v))); }
#endif
  static bool has(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
};

// The same and bytes from 0x80 up: what a string needs looked at to be read.
struct ReadSpecial {
#if defined(__SSE2__)
  static unsigned mask(__m128i v) { return bits(_mm_or_si128(quoteOrBackslash(v), ctlOrHigh(v))); }
#endif
  static bool has(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }
};

// The same and '<', '>', '&': what a text needs looked at when written.
struct WriteSpecial {
#if defined(__SSE2__)
  static unsigned mask(__m128i v) { return bits(_mm_or_si128(_mm_or_si128(quoteOrBackslash(v), ctlOrHigh(v)), ltGtAmp(v))); }
#endif
  static bool has(unsigned char c) { return ReadSpecial::has(c) || isLtGtAmp(c); }
};

// '"' and '\\': the ends of the strings and escapes of valid JSON text.
struct QuoteOrBackslash {
#if defined(__SSE2__)
  static unsigned mask(__m128i v) { return bits(quoteOrBackslash(v)); }
#endif
  static bool has(unsigned char c) { return c == '"' || c == '\\'; }
};

// '<', '>', '&' and bytes from 0x80 up: what valid JSON text may need changed.
struct Change {
#if defined(__SSE2__)
  static unsigned mask(__m128i v) { return bits(_mm_or_si128(high(v), ltGtAmp(v))); }
#endif
  static bool has(unsigned char c) { return c >= 0x80 || isLtGtAmp(c); }
};

// The first byte of class C in [q, end), or end.
template <class C>
inline const char* find(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= kBlock) {
    unsigned m = C::mask(load(q));
    if (m) return q + __builtin_ctz(m);
    q += kBlock;
  }
#endif
  while (q < end && !C::has(static_cast<unsigned char>(*q))) ++q;
  return q;
}

// Copies the bytes of [q, end) before the first byte of class C to w and
// returns that byte (or end); w moves past what was copied. Blocks are
// stored whole, so w needs room for sixteen bytes past what it copies.
// With a last place given, the copy also stops once w has passed it (w then
// has room for sixteen bytes when it had for thirty-two at last).
template <class C, bool Bounded = false>
inline const char* copy(const char* q, const char* end, char*& w, const char* last = nullptr) {
  auto room = [&] { return !Bounded || w <= last; };
#if defined(__SSE2__)
  while (end - q >= kBlock && room()) {
    __m128i v = load(q);
    unsigned m = C::mask(v);
    store(w, v);
    if (m) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(m));
      w += i;
      return q + i;
    }
    w += kBlock;
    q += kBlock;
  }
#endif
  while (q < end && room() && !C::has(static_cast<unsigned char>(*q))) *w++ = *q++;
  return q;
}

// How many bytes in [q, end) are of class C.
template <class C>
inline std::size_t count(const char* q, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  for (; end - q >= kBlock; q += kBlock) n += static_cast<std::size_t>(__builtin_popcount(C::mask(load(q))));
#endif
  for (; q < end; ++q) n += C::has(static_cast<unsigned char>(*q)) ? 1 : 0;
  return n;
}

}  // namespace tl::json::scan
