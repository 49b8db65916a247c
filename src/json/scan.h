// Byte scanning for the JSON reader and writer: sixteen bytes at a time
// with SSE2 (part of every x86-64), eight at a time otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tl::json::scan {

#if defined(__SSE2__)
constexpr int kBlock = 16;

inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bytes below 0x20 or from 0x80 up (negative as signed bytes).
inline __m128i ctlOrHigh(__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
inline unsigned bits(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }

// '"', '\\', below 0x20, from 0x80 up: what a string body needs looked at when read.
inline unsigned readMask(__m128i v) { return bits(_mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\\')), ctlOrHigh(v))); }
// The same and '<', '>', '&': what a text needs looked at when written.
inline unsigned writeMask(__m128i v) {
  __m128i m = _mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\\')), ctlOrHigh(v));
  return bits(_mm_or_si128(m, _mm_or_si128(_mm_or_si128(eq(v, '<'), eq(v, '>')), eq(v, '&'))));
}
inline unsigned quoteOrBackslashMask(__m128i v) { return bits(_mm_or_si128(eq(v, '"'), eq(v, '\\'))); }
// '<', '>', '&' and bytes from 0x80 up: what valid JSON text may need changed.
inline unsigned changeMask(__m128i v) {
  __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
  return bits(_mm_or_si128(high, _mm_or_si128(_mm_or_si128(eq(v, '<'), eq(v, '>')), eq(v, '&'))));
}
#endif

inline bool readSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }
inline bool writeSpecial(unsigned char c) { return readSpecial(c) || c == '<' || c == '>' || c == '&'; }

// The first byte in [q, end) that readSpecial holds for, or end.
inline const char* toReadSpecial(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= kBlock) {
    unsigned m = readMask(load(q));
    if (m) return q + __builtin_ctz(m);
    q += kBlock;
  }
#endif
  while (q < end && !readSpecial(static_cast<unsigned char>(*q))) ++q;
  return q;
}

// The first byte in [q, end) that writeSpecial holds for, or end.
inline const char* toWriteSpecial(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= kBlock) {
    unsigned m = writeMask(load(q));
    if (m) return q + __builtin_ctz(m);
    q += kBlock;
  }
#endif
  while (q < end && !writeSpecial(static_cast<unsigned char>(*q))) ++q;
  return q;
}

// How many bytes in [q, end) writeSpecial holds for.
inline std::size_t countWriteSpecial(const char* q, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  for (; end - q >= kBlock; q += kBlock) n += static_cast<std::size_t>(__builtin_popcount(writeMask(load(q))));
#endif
  for (; q < end; ++q) n += writeSpecial(static_cast<unsigned char>(*q)) ? 1 : 0;
  return n;
}

// The first '"' or '\\' in [q, end), or end.
inline const char* toQuoteOrBackslash(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= kBlock) {
    unsigned m = quoteOrBackslashMask(load(q));
    if (m) return q + __builtin_ctz(m);
    q += kBlock;
  }
#endif
  while (q < end && *q != '"' && *q != '\\') ++q;
  return q;
}

// The first '<', '>', '&' or byte from 0x80 up in [q, end), or end.
inline const char* toChange(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= kBlock) {
    unsigned m = changeMask(load(q));
    if (m) return q + __builtin_ctz(m);
    q += kBlock;
  }
#endif
  while (q < end) {
    auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80 || c == '<' || c == '>' || c == '&') break;
    ++q;
  }
  return q;
}

}  // namespace tl::json::scan
