#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "json/reader.h"
#include "json/scan.h"

namespace tl::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU4(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(b, 6);
}

// For each ASCII byte, its two-byte form and how many of them count: the
// byte itself (1), or a backslash and a letter (2); 0 marks the bytes that
// take a \u escape.
struct ShortEsc {
  char two[256][2];
  unsigned char len[256];
};
constexpr ShortEsc kShort = [] {
  ShortEsc t{};
  for (int c = 0; c < 256; ++c) {
    t.two[c][0] = static_cast<char>(c);
    t.two[c][1] = 0;
    t.len[c] = (c >= 0x20 && c < 0x80) ? 1 : 0;
  }
  auto two = [&](int c, char e) {
    t.two[c][0] = '\\';
    t.two[c][1] = e;
    t.len[c] = 2;
  };
  two('"', '"');
  two('\\', '\\');
  two('\b', 'b');
  two('\f', 'f');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  t.len['<'] = t.len['>'] = t.len['&'] = 0;
  return t;
}();

// Writes one rune from 0x80 up, or a \u escape; returns the bytes read.
inline std::size_t writeSpecial(const char* p, const char* end, char*& w) {
  auto c = static_cast<unsigned char>(*p);
  unsigned v;
  std::size_t n = 1;
  if (c >= 0x80) {
    char32_t r;
    n = utf8::decodeRune(p, end, r);
    if (r == utf8::kRuneError && n == 1) {
      v = 0xFFFD;
    } else if (r == 0x2028 || r == 0x2029) {
      v = static_cast<unsigned>(r);
    } else {
      std::memcpy(w, p, n);
      w += n;
      return n;
    }
  } else {
    v = c;
  }
  const char u[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  std::memcpy(w, u, 6);
  w += 6;
  return n;
}

// The most text escaped through the scratch buffer at a time: with six
// bytes out per byte in at worst, the buffer stays under 64 KiB however
// long the text.
constexpr std::size_t kEscapePiece = 10 << 10;

// Escapes one piece of text into w, which has room for six bytes per byte
// of it and sixteen more: sixteen bytes at a time where nothing needs
// escaping, the common escapes without branching. Returns the end of what
// was written.
char* escapePiece(const char* p, const char* end, char* w) {
  for (;;) {
    p = scan::copy<scan::WriteSpecial>(p, end, w);
    if (p >= end) return w;
    auto c = static_cast<unsigned char>(*p);
    unsigned len = kShort.len[c];
    if (len != 0) {
      std::memcpy(w, kShort.two[c], 2);  // the second byte is overwritten next when len is 1
      w += len;
      ++p;
      continue;
    }
    p += writeSpecial(p, end, w);
  }
}

// Escapes the bytes of a text for the inside of a JSON string. A text with
// nothing to escape is copied whole; otherwise it goes through a per-thread
// scratch buffer piece by piece, each piece appended as soon as it is
// escaped: the output grows only by what was written, and a long text
// costs its escaped size in the output and no more.
void appendBody(std::string& out, const char* q, const char* end) {
  const char* first = scan::find<scan::WriteSpecial>(q, end);
  if (first == end) {
    out.append(q, static_cast<std::size_t>(end - q));
    return;
  }
  out.append(q, static_cast<std::size_t>(first - q));
  thread_local std::string scratch;
  const std::size_t rest = static_cast<std::size_t>(end - first);
  // A piece may run up to three bytes over, to the end of a character.
  const std::size_t room = (std::min(rest, kEscapePiece) + 3) * 6 + 16;
  if (scratch.size() < room) scratch.resize(room);
  // Room for a long text's output at once rather than by doubling (which
  // holds the old copy and the new one together): as much as its special
  // bytes can make at most (six for one), of which only what is written
  // is ever touched.
  if (rest > kEscapePiece) out.reserve(out.size() + rest + 5 * scan::count<scan::WriteSpecial>(first, end));
  const char* p = first;
  while (p < end) {
    const char* stop = end;
    if (static_cast<std::size_t>(end - p) > kEscapePiece) {
      // A piece ends before a character's first byte, so that no character
      // is split between two pieces (its halves would read as invalid).
      stop = p + kEscapePiece;
      for (int i = 0; i < 3 && stop < end && (static_cast<unsigned char>(*stop) & 0xC0) == 0x80; ++i) ++stop;
    }
    char* w = escapePiece(p, stop, scratch.data());
    out.append(scratch.data(), static_cast<std::size_t>(w - scratch.data()));
    p = stop;
  }
}

// Copies the body of a string of valid JSON text, starting after its
// opening quote, through its closing quote; returns the position after it.
const char* appendRawStringBody(std::string& out, const char* q, const char* end) {
  for (;;) {
    const char* run = q;
    q = scan::find<scan::WriteSpecial>(q, end);
    out.append(run, static_cast<std::size_t>(q - run));
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.push_back('"');
      return q + 1;
    }
    if (c == '\\') {
      out.append(q, 2);
      q += 2;
    } else if (c >= 0x80) {
      char32_t r;
      std::size_t n = utf8::decodeRune(q, end, r);
      if (r == utf8::kRuneError && n == 1) {
        out.append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        appendU4(out, r);
      } else {
        out.append(q, n);
      }
      q += n;
    } else {
      appendU4(out, c);  // '<', '>', '&'
      ++q;
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendBody(out, s.data(), s.data() + s.size());
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, static_cast<std::size_t>(r.ptr - b));
}

void appendUint(std::string& out, std::uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, static_cast<std::size_t>(r.ptr - b));
}

void appendDouble(Writer& w, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    w.fail(Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    return;
  }
  // The shortest digits that read back as v, from the exponent form
  // "d.ddde±XX"; laid out in plain decimal inside [1e-6, 1e21).
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - b);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // e-07 becomes e-7; positive exponents here are at least 21.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      --n;
    }
    w.out.append(b, n);
    return;
  }
  std::string_view sci(b, n);
  std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  char digits[32];
  std::size_t nd = 0;
  std::size_t i = 0;
  if (sci[0] == '-') {
    w.out.push_back('-');
    i = 1;
  }
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  std::string& out = w.out;
  if (exp >= 0) {
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

void appendRaw(Writer& w, std::string_view raw) {
  Reader r(raw);
  r.skipWs();
  if (!r.skipValue() || !r.finishWhole()) {
    w.fail(r.error()->wrap("json: error calling MarshalJSON for type json.RawMessage"));
    return;
  }
  std::string& out = w.out;
  if (!r.sawSpace() && scan::find<scan::Change>(raw.data(), raw.data() + raw.size()) == raw.data() + raw.size()) {
    out.append(raw);  // already compact, nothing to escape
    return;
  }
  // Copy without white space outside strings, escaping inside them.
  out.reserve(out.size() + raw.size() + 16);
  const char* q = raw.data();
  const char* end = q + raw.size();
  while (q < end) {
    char c = *q;
    if (c == '"') {
      out.push_back('"');
      q = appendRawStringBody(out, q + 1, end);
      continue;
    }
    if (Reader::isWs(c)) {
      ++q;
      continue;
    }
    const char* run = q;
    while (q < end && *q != '"' && !Reader::isWs(*q)) ++q;
    out.append(run, static_cast<std::size_t>(q - run));
  }
}

namespace {

// The walk of indent, writing to out: a Text that keeps what is written, or
// a Measure that only adds up its length.
template <class Out>
void indentInto(std::string_view json, Out& out) {
  int depth = 0;
  bool needIndent = false;
  auto newline = [&](int d) {
    out.put('\n');
    out.putSpaces(static_cast<std::size_t>(d) * 2);
  };
  const char* q = json.data();
  const char* end = q + json.size();
  while (q < end) {
    char c = *q;
    if (Reader::isWs(c)) {
      ++q;
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        const char* s = q++;
        for (;;) {  // the text is valid, so the string ends before the end
          q = scan::find<scan::QuoteOrBackslash>(q, end);
          if (*q == '"') break;
          q += 2;
        }
        ++q;
        out.putText(s, static_cast<std::size_t>(q - s));
        continue;
      }
      case '{':
      case '[':
        needIndent = true;
        out.put(c);
        break;
      case ',':
        out.put(c);
        newline(depth);
        break;
      case ':':
        out.put(':');
        out.put(' ');
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.put(c);
        break;
      default:
        out.put(c);
    }
    ++q;
  }
}

struct Text {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void putSpaces(std::size_t count) { s.append(count, ' '); }
  void putText(const char* p, std::size_t count) { s.append(p, count); }
};

struct Measure {
  std::size_t n = 0;
  void put(char) { ++n; }
  void putSpaces(std::size_t count) { n += count; }
  void putText(const char*, std::size_t count) { n += count; }
};

}  // namespace

std::string indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);  // room that is never touched costs no memory
  Text text{out};
  indentInto(json, text);
  return out;
}

std::size_t indentedSize(std::string_view json) {
  Measure m;
  indentInto(json, m);
  return m.n;
}

std::optional<Error> validate(std::string_view text) {
  Reader r(text);
  r.skipWs();
  if (!r.skipValue() || !r.finishWhole()) return r.error();
  return std::nullopt;
}

}  // namespace tl::json
