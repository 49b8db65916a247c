// The HTTP/1.1 answer path of H1Connection: what a server sends back to one
// GET, fed to the connection as its link would hand it over, whole, byte by
// byte and in random pieces, with a reader that holds now and then.
//
// Checks:
// - the outcome (status, reason, headers, body, error or success) is the
//   same however the answer is cut;
// - every answer ends once the peer has closed, a body piece never comes
//   while the reader holds, and the pool hears of the end at most once;
// - where the plain decoder below understands the answer (status line,
//   header lines, then Content-Length, chunked or to-the-end framing), the
//   outcome is the one it gives: the head, the body, and for an answer cut
//   short the error text;
// - a head over 64 KiB (interim heads each count alone) never gets through.
//
// The input is the server's bytes. Its hash chooses how often the reader
// holds and, now and then, pads the first or second head with a header line
// that brings it to within a few bytes of 64 KiB either way (the fuzzing
// runs cap inputs at 8 KiB).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "connection_side.h"
#include "fuzz.h"
#include "http/exchange.h"
#include "http/h1_connection.h"
#include "http/link.h"

using namespace tl;

namespace {

constexpr std::size_t kHeadLimit = 64 << 10;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  bool haveHead = false;
  int status = 0;
  std::string statusText;
  Fields headers;
  bool ok = false;
  std::string error;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

using fuzz::linkSide;
using fuzz::Listener;

Outcome answer(std::string_view in, fuzz::Cut cut, unsigned holdEvery) {
  Outcome o;
  boost::asio::io_context io;
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  Listener listener;
  http::H1Connection conn(std::make_unique<http::Link>(io.get_executor()), &listener, false);
  auto ex = std::make_shared<http::Exchange>(io.get_executor(), http::Request{"GET", "http://h/x", {}, {}},
                                             http::Target{"http", "h", "80", "h", "/x"}, nullptr);
  http::Exchange* exchange = ex.get();  // the consumer must not own its exchange
  bool holding = false;
  std::size_t pieces = 0;
  // A reader that holds takes half of the piece (or nothing): the
  // connection keeps the rest and offers it again, which is then taken.
  bool released = false;
  exchange->setConsumer([&](std::string_view piece) -> std::size_t {
    FUZZ_CHECK(!holding);
    FUZZ_CHECK(exchange->haveHead());
    FUZZ_CHECK(!exchange->ended());
    std::size_t used = piece.size();
    if (std::exchange(released, false)) {
      o.body.append(piece);
      return used;
    }
    if (holdEvery != 0 && ++pieces % holdEvery == 0) {
      holding = true;
      used = piece.size() / 2;
    }
    o.body.append(piece.substr(0, used));
    return used;
  });
  // What a link does for a reader that holds: nothing is read until it
  // takes again.
  auto releaseAll = [&] {
    for (int rounds = 0; exchange->held(); ++rounds) {
      FUZZ_CHECK(rounds < (1 << 20));
      holding = false;
      released = true;
      exchange->release();
      settle();
    }
  };
  exchange->startReading();
  conn.start(ex);
  settle();
  // The connection closes its link only along with telling the pool it has
  // gone: from then on the link hands nothing over.
  fuzz::feedPieces(in, cut, [&](std::string_view piece) {
    if (listener.gones != 0) return false;
    if (piece.empty()) return true;  // a link never hands over nothing
    linkSide(conn).onReceived(piece);
    settle();
    releaseAll();
    return true;
  });
  if (listener.gones == 0) linkSide(conn).onClosed(Error("EOF", ErrorKind::EndOfInput));
  settle();
  releaseAll();

  FUZZ_CHECK(exchange->ended());
  FUZZ_CHECK(listener.gones <= 1);
  o.haveHead = exchange->haveHead();
  if (o.haveHead) {
    o.status = exchange->head().status;
    o.statusText = exchange->head().statusText;
    for (const auto& h : exchange->head().headers) o.headers.emplace_back(h.name, h.value);
  }
  auto err = exchange->error();
  o.ok = !err;
  o.error = err ? err->text() : "";
  return o;
}

// The same answer, but for one thing: a head the parser refuses fails with
// what it found wrong, which depends on how far it had looked when the
// bytes came; once it has seen part of a line it waits for the end of the
// head (or the limit, or the peer's close: "EOF") before it looks again.
bool sameAnswer(const Outcome& a, const Outcome& b) {
  if (a == b) return true;
  auto refused = [](const Outcome& o) {
    return !o.haveHead && !o.ok && (o.error == "EOF" || o.error.starts_with("malformed HTTP response: "));
  };
  if (!refused(a) || !refused(b)) return false;
  Outcome x = a, y = b;
  x.error = y.error = "";
  return x == y;
}

// ---- A plain decoder of one answer, for what it understands

bool isToken(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A reason phrase's or a field value's bytes: no control but the tab.
bool isText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Expected {
  bool ok = false;
  bool haveHead = false;
  int status = 0;
  std::string statusText;
  Fields headers;
  std::optional<std::string> body;   // when known
  std::optional<std::string> error;  // when known
};

// Header lines up to the blank line (lines excludes it): nothing when one is
// not plain "name: value".
std::optional<Fields> fieldLines(std::string_view lines) {
  Fields out;
  while (!lines.empty()) {
    std::size_t eol = lines.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (char c : line.substr(0, colon)) {
      if (!isToken(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      if (!isText(static_cast<unsigned char>(c))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

std::optional<Expected> reference(std::string_view in) {
  Expected e;
  if (in.empty()) {
    e.error = "Empty reply from server";
    return e;
  }
  std::size_t at = 0;
  for (;;) {
    std::size_t end = in.find("\r\n\r\n", at);
    if (end == std::string_view::npos || end + 4 - at > kHeadLimit) return e;  // no whole head
    std::string_view head = in.substr(at, end + 4 - at);
    at = end + 4;

    std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 12 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "))) return std::nullopt;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::nullopt;
      status = status * 10 + (line[i] - '0');
    }
    if (status < 100 || status > 599) return std::nullopt;
    std::string_view reason;
    if (line.size() > 12) {
      if (line[12] != ' ') return std::nullopt;
      reason = line.substr(13);
      for (char c : reason) {
        if (!isText(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    std::string_view lines = head.substr(line.size() + 2);
    lines.remove_suffix(2);  // the blank line
    auto fields = fieldLines(lines);
    if (!fields) return std::nullopt;
    std::optional<std::uint64_t> length;
    bool chunked = false, sawEncoding = false;
    for (const auto& [name, value] : *fields) {
      if (equalsNoCase(name, "Content-Length")) {
        if (length || value.empty() || value.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = n;
      } else if (equalsNoCase(name, "Transfer-Encoding")) {
        if (sawEncoding || !equalsNoCase(value, "chunked")) return std::nullopt;
        sawEncoding = chunked = true;
      } else if (equalsNoCase(name, "Connection") || equalsNoCase(name, "Proxy-Connection")) {
        if (value.empty()) return std::nullopt;
        for (char c : value) {
          if (!isToken(static_cast<unsigned char>(c))) return std::nullopt;
        }
      }
    }
    if (length && chunked) return std::nullopt;
    if (status / 100 == 1 && status != 101) continue;  // an interim answer

    e.haveHead = true;
    e.status = status;
    e.statusText = reason.empty() ? std::string(http::statusText(status)) : std::string(reason);
    e.headers = std::move(*fields);
    std::string_view rest = in.substr(at);
    if (status / 100 == 1 || status == 204 || status == 304) {
      e.ok = true;
      e.body = "";
    } else if (length) {
      e.ok = rest.size() >= *length;
      e.body = std::string(rest.substr(0, *length));
      if (!e.ok) e.error = "transfer closed with " + std::to_string(*length - rest.size()) + " bytes remaining to read";
    } else if (!chunked) {
      e.ok = true;
      e.body = std::string(rest);
    } else {
      std::string body;
      auto cutShort = [&] {
        e.body = body;
        e.error = "transfer closed with outstanding read data remaining";
        return e;
      };
      for (;;) {
        std::size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          // Cut short in a chunk's line, as far as its bytes go.
          for (std::size_t i = 0; i < rest.size(); ++i) {
            const char c = rest[i];
            if (isToken(static_cast<unsigned char>(c)) || c == ';' || c == '=') continue;
            if (c != '\r' || i + 1 != rest.size()) return std::nullopt;
          }
          return cutShort();
        }
        std::string_view sizeLine = rest.substr(0, eol);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        for (; digits < sizeLine.size(); ++digits) {
          const char c = sizeLine[digits];
          const int d = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
          if (d < 0) break;
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        if (digits == 0 || digits > 15) return std::nullopt;
        // Extensions: ;name or ;name=value, tokens only.
        std::string_view ext = sizeLine.substr(digits);
        while (!ext.empty()) {
          if (ext[0] != ';') return std::nullopt;
          ext.remove_prefix(1);
          std::size_t n = 0;
          while (n < ext.size() && isToken(static_cast<unsigned char>(ext[n]))) ++n;
          if (n == 0) return std::nullopt;
          ext.remove_prefix(n);
          if (!ext.empty() && ext[0] == '=') {
            ext.remove_prefix(1);
            n = 0;
            while (n < ext.size() && isToken(static_cast<unsigned char>(ext[n]))) ++n;
            if (n == 0) return std::nullopt;
            ext.remove_prefix(n);
          }
        }
        rest.remove_prefix(eol + 2);
        if (size == 0) {
          // Trailers, then the blank line.
          std::size_t trailerEnd = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
          if (trailerEnd == std::string_view::npos) return cutShort();
          std::string_view trailers = rest.substr(0, trailerEnd == 0 ? 0 : trailerEnd + 2);
          auto t = fieldLines(trailers);
          if (!t) return std::nullopt;
          for (const auto& [name, value] : *t) {
            if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
                equalsNoCase(name, "Connection") || equalsNoCase(name, "Proxy-Connection")) {
              return std::nullopt;
            }
          }
          e.ok = true;
          e.body = body;
          break;
        }
        if (rest.size() < size) {
          body.append(rest);
          return cutShort();
        }
        body.append(rest.substr(0, size));
        rest.remove_prefix(size);
        if (rest.size() < 2) {
          if (rest.empty() || rest[0] == '\r') return cutShort();
          return std::nullopt;
        }
        if (!rest.starts_with("\r\n")) return std::nullopt;
        rest.remove_prefix(2);
      }
    }
    return e;
  }
}

// Whether a head over the limit comes first or after interim heads only:
// then no head may get through, however well formed the rest.
bool headOverLimit(std::string_view in) {
  for (std::size_t at = 0;;) {
    std::size_t end = in.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return in.size() - at > kHeadLimit;
    if (end + 4 - at > kHeadLimit) return true;
    std::string_view line = in.substr(at, 12);
    bool interim = line.size() == 12 && line.starts_with("HTTP/1.") && line[8] == ' ' && line[9] == '1' &&
                   line.substr(10, 2) != "01";
    if (!interim) return false;
    at = end + 4;
  }
}

// The input with a header line after the first line of head `which` (0 or
// 1), so that this head comes to kHeadLimit + delta bytes.
std::string padded(std::string_view in, int which, int delta) {
  std::size_t start = 0;
  if (which == 1) {
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string(in);
    start = end + 4;
  }
  std::size_t lineEnd = in.find("\r\n", start);
  if (lineEnd == std::string_view::npos) return std::string(in);
  std::size_t headEnd = in.find("\r\n\r\n", start);
  std::size_t headSize = headEnd == std::string_view::npos ? in.size() - start : headEnd + 4 - start;
  if (lineEnd + 2 > start + headSize) return std::string(in);  // no line of its own before the blank one
  const long want = static_cast<long>(kHeadLimit) + delta - static_cast<long>(headSize);
  if (want < 9) return std::string(in);
  std::string out(in.substr(0, lineEnd + 2));
  out.append("X-Pad: ").append(static_cast<std::size_t>(want - 9), 'p').append("\r\n");
  out.append(in.substr(lineEnd + 2));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t h = fuzz::hash(fuzz::text(data, size));
  std::string in(fuzz::text(data, size));
  if ((h >> 8) % 16 == 0) in = padded(in, static_cast<int>((h >> 12) & 1), static_cast<int>((h >> 16) % 49) - 24);
  const auto holdEvery = static_cast<unsigned>(h % 4);  // 0: never holds

  const Outcome whole = answer(in, fuzz::Cut::Whole, holdEvery);
  FUZZ_CHECK(!whole.ok || whole.haveHead);
  FUZZ_CHECK(sameAnswer(answer(in, fuzz::Cut::Bytes, holdEvery), whole));
  FUZZ_CHECK(sameAnswer(answer(in, fuzz::Cut::Random, holdEvery), whole));

  if (headOverLimit(in)) FUZZ_CHECK(!whole.ok && !whole.haveHead);
  if (auto e = reference(in)) {
    FUZZ_CHECK(whole.ok == e->ok);
    FUZZ_CHECK(whole.haveHead == e->haveHead);
    if (e->haveHead) {
      FUZZ_CHECK(whole.status == e->status);
      FUZZ_CHECK(whole.statusText == e->statusText);
      FUZZ_CHECK(whole.headers == e->headers);
    }
    if (e->body) FUZZ_CHECK(whole.body == *e->body);
    if (e->error) FUZZ_CHECK(whole.error == *e->error);
  }
  return 0;
}
