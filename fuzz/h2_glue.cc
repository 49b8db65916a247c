// H2Connection fed a server's side: one or two GETs started, then what the
// server sends, whole, byte by byte and in random pieces, with readers that
// start late or hold.
//
// Checks:
// - each exchange's outcome (head, body, error or success, unprocessed) is
//   the same however the server's bytes are cut; of a failed exchange's
//   body, one cut may have had more before the failure; once the client
//   has reset a stream itself, only that stream's exchange is compared (see
//   clientResets);
// - a body piece never comes before reading starts, while the reader holds
//   or after the end, and never exceeds H2Connection::kStreamWindow: what
//   the connection keeps for a reader that does not take is bounded by the
//   stream's window, and that keep is handed over whole once it takes
//   again;
// - every exchange ends once the peer has closed and the readers take;
// - where the server's bytes are only frames built here, an exchange that
//   succeeds has the final :status, the headers and the DATA its stream was
//   sent up to END_STREAM.
//
// The input is a small program for the server. Byte 0: bit 0, two exchanges
// (streams 1 and 3) rather than one; bits 1 and 3, the first or second
// reader starts reading only at a release; bits 2 and 4, it holds again
// after each release. Then records, an op byte and its operands (bytes
// past the end read as 0):
//   0 HEADERS    stream, flags, :status (2 bytes), header count, headers
//   1 DATA       stream, flags, length (2 bytes), fill, [pad length]
//   2 SETTINGS   flags, count, entries (id, value: 4 bytes)
//   3 WINDOW_UPDATE stream, increment (4 bytes)
//   4 RST_STREAM stream, code
//   5 GOAWAY     last stream, code, debug length, debug data
//   6 PING       flags, 8 bytes
//   7 raw bytes  length, bytes
//   8 release    mask: readers (bit 0: first, bit 1: second) take again here
//   9 another frame type (PRIORITY, PUSH_PROMISE, CONTINUATION, unknown)
// The server's bytes open with an empty SETTINGS frame.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "base/error.h"
#include "connection_side.h"
#include "fuzz.h"
#include "http/exchange.h"
#include "http/h2_connection.h"
#include "http/link.h"

using namespace tl;

namespace {

// The server's bytes are capped; byte by byte they are fed only up to the
// smaller bound (beyond it the whole and random cuts are compared).
constexpr std::size_t kMaxServerBytes = 512 << 10;  // room for two streams past their windows
constexpr std::size_t kMaxBytewise = 16 << 10;
// The flood guard counts the answers a read pass leaves unsent, so where it
// trips depends on how the bytes were read.
constexpr std::string_view kFlooded = "http2: flood: ";

using Fields = std::vector<std::pair<std::string, std::string>>;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  std::uint8_t byte() {
    if (s_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  std::uint32_t number(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  std::string_view bytes(std::size_t n) {
    std::string_view out = s_.substr(0, std::min(n, s_.size()));
    s_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view s_;
};

// What a stream of ours was sent, as far as frames built here tell.
struct Sent {
  bool finalHead = false;
  bool ended = false;
  int status = 0;
  Fields headers;
  std::string body;
};

struct Server {
  std::string bytes;
  // Offsets in bytes where readers take again, with the mask of which.
  std::vector<std::pair<std::size_t, std::uint8_t>> releases;
  std::map<std::uint32_t, Sent> sent;  // streams 1 and 3
  bool builtOnly = true;               // no raw bytes or stray header-block frames
  std::size_t exchanges = 1;
  std::array<bool, 2> lateStart{};
  std::array<bool, 2> holdAgain{};
  // Where the frame headers start that the client's session reads while it
  // expects a CONTINUATION (after HEADERS, PUSH_PROMISE or CONTINUATION
  // without END_HEADERS), reading the frames one after the other.
  std::vector<std::size_t> continuations;
  // RST_STREAM frames the server sent: stream, error code.
  std::set<std::pair<std::uint32_t, std::uint32_t>> resets;
};

void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type),    static_cast<char>(flags), static_cast<char>(stream >> 24 & 0x7f),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, sizeof head);
  out.append(payload);
}

std::uint32_t streamId(std::uint8_t b) {
  constexpr std::uint32_t kIds[] = {1, 3, 1, 3, 5, 0, 2, 1};
  return b >= 248 ? b : kIds[b % 8];
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string headerBlock(nghttp2_hd_deflater* deflater, const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(), nva.data(),
                                    nva.size());
  FUZZ_CHECK(n >= 0);
  block.resize(static_cast<std::size_t>(n));
  return block;
}

Server build(std::string_view input) {
  Server s;
  Reader r(input);
  const std::uint8_t config = r.byte();
  s.exchanges = config & 1 ? 2 : 1;
  s.lateStart = {(config & 2) != 0, (config & 8) != 0};
  s.holdAgain = {(config & 4) != 0, (config & 16) != 0};
  s.sent[1];
  s.sent[3];
  frame(s.bytes, NGHTTP2_SETTINGS, 0, 0, {});
  nghttp2_hd_deflater* deflater = nullptr;
  FUZZ_CHECK(nghttp2_hd_deflate_new(&deflater, 4096) == 0);
  auto sentTo = [&](std::uint32_t id) -> Sent* {
    auto it = s.sent.find(id);
    return it == s.sent.end() || it->second.ended ? nullptr : &it->second;
  };
  while (!r.done() && s.bytes.size() < kMaxServerBytes) {
    switch (r.byte() % 10) {
      case 0: {  // HEADERS, maybe with a CONTINUATION
        const std::uint32_t id = streamId(r.byte());
        const std::uint8_t f = r.byte();
        const bool endStream = f & 1, endHeaders = !(f & 2), padded = f & 4, priority = f & 8,
                   dropContinuation = f & 16, noStatus = f & 32;
        const std::uint32_t code = r.number(2) % 600;
        Fields fields;
        if (!noStatus) fields.emplace_back(":status", fmt::format("{:03}", code));
        constexpr const char* kNames[] = {"content-type",  "x-a", "content-length",
                                          "cache-control", "x-b", "connection"};
        for (int n = r.byte() % 4; n > 0; --n) {
          std::string name = kNames[r.byte() % 6];
          std::string value;
          for (int len = r.byte() % 8; len > 0; --len) {
            const std::uint8_t b = r.byte();
            const bool digits = name == "content-length";
            value.push_back(static_cast<char>(digits ? '0' + b % 10 : 'a' + b % 26));
          }
          fields.emplace_back(std::move(name), std::move(value));
        }
        const std::string block = headerBlock(deflater, fields);
        const std::size_t split = endHeaders ? block.size() : r.byte() % (block.size() + 1);
        std::string payload;
        const std::uint8_t pad = padded ? r.byte() % 32 : 0;
        if (padded) payload.push_back(static_cast<char>(pad));
        if (priority) payload.append(be32(0)).push_back(static_cast<char>(r.byte()));
        payload.append(block, 0, split).append(pad, '\0');
        const std::uint8_t flags = (endStream ? NGHTTP2_FLAG_END_STREAM : 0) |
                                   (endHeaders ? NGHTTP2_FLAG_END_HEADERS : 0) |
                                   (padded ? NGHTTP2_FLAG_PADDED : 0) | (priority ? NGHTTP2_FLAG_PRIORITY : 0);
        frame(s.bytes, NGHTTP2_HEADERS, flags, id, payload);
        if (!endHeaders && dropContinuation) break;  // the block never ends: the connection fails
        if (!endHeaders) frame(s.bytes, NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, id, block.substr(split));
        if (Sent* to = sentTo(id)) {
          if (!to->finalHead && !noStatus && !(code >= 100 && code < 200)) {
            to->finalHead = true;
            to->status = static_cast<int>(code);
            to->headers.assign(fields.begin() + 1, fields.end());
          }
          to->ended = endStream;
        }
        break;
      }
      case 1: {  // DATA
        const std::uint32_t id = streamId(r.byte());
        const std::uint8_t f = r.byte();
        const std::size_t length = r.number(2) % 16400;  // a few over the frame size the client allows
        // fill + 7 i at byte i: a piece out of place shows in the body.
        // 183 is 7's inverse modulo 256.
        static const std::string kPattern = [] {
          std::string p(16400 + 256, '\0');
          for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 7);
          return p;
        }();
        const std::string_view data = std::string_view(kPattern).substr(r.byte() * 183 % 256, length);
        std::string payload;
        const std::uint8_t pad = f & 2 ? r.byte() : 0;
        if (f & 2) payload.push_back(static_cast<char>(pad));
        payload.append(data).append(pad, '\0');
        frame(s.bytes, NGHTTP2_DATA, (f & 1 ? NGHTTP2_FLAG_END_STREAM : 0) | (f & 2 ? NGHTTP2_FLAG_PADDED : 0), id,
              payload);
        if (Sent* to = sentTo(id)) {
          to->body.append(data);
          to->ended = f & 1;
        }
        break;
      }
      case 2: {  // SETTINGS
        const std::uint8_t f = r.byte();
        std::string payload;
        for (int n = r.byte() % 4; n > 0; --n) {
          payload.push_back(0);
          payload.push_back(static_cast<char>(r.byte() % 10));
          payload.append(be32(r.number(4)));
        }
        frame(s.bytes, NGHTTP2_SETTINGS, f & 1 ? NGHTTP2_FLAG_ACK : 0, 0, f & 2 ? std::string() : payload);
        break;
      }
      case 3: {
        const std::uint32_t id = streamId(r.byte());
        frame(s.bytes, NGHTTP2_WINDOW_UPDATE, 0, id, be32(r.number(4) & 0x7fffffff));
        break;
      }
      case 4: {
        const std::uint32_t id = streamId(r.byte());
        frame(s.bytes, NGHTTP2_RST_STREAM, 0, id, be32(r.byte() % 14));
        break;
      }
      case 5: {
        std::string payload = be32(streamId(r.byte()));
        payload.append(be32(r.byte() % 14));
        payload.append(r.bytes(r.byte() % 8));
        frame(s.bytes, NGHTTP2_GOAWAY, 0, 0, payload);
        break;
      }
      case 6: {
        const std::uint8_t f = r.byte();
        std::string payload(r.bytes(8));
        payload.resize(8, '\0');
        frame(s.bytes, NGHTTP2_PING, f & 1 ? NGHTTP2_FLAG_ACK : 0, 0, payload);
        break;
      }
      case 7:
        s.bytes.append(r.bytes(r.byte()));
        s.builtOnly = false;
        break;
      case 8:
        s.releases.emplace_back(s.bytes.size(), r.byte());
        break;
      default: {
        constexpr std::uint8_t kTypes[] = {NGHTTP2_PRIORITY, NGHTTP2_PUSH_PROMISE, NGHTTP2_CONTINUATION, 0x0a, 0xfa};
        const std::uint8_t type = kTypes[r.byte() % 5];
        const std::uint8_t flags = r.byte();
        const std::uint32_t id = streamId(r.byte());
        frame(s.bytes, type, flags, id, r.bytes(r.byte() % 16));
        if (type == NGHTTP2_CONTINUATION) s.builtOnly = false;
        break;
      }
    }
  }
  nghttp2_hd_deflate_del(deflater);
  bool expect = false;
  for (std::size_t at = 0; at + 9 <= s.bytes.size();) {
    auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(s.bytes[at + i])); };
    if (expect) s.continuations.push_back(at);
    if (b(3) == NGHTTP2_RST_STREAM && at + 13 <= s.bytes.size()) {
      s.resets.emplace((b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8),
                       b(9) << 24 | b(10) << 16 | b(11) << 8 | b(12));
    }
    expect = (b(3) == NGHTTP2_HEADERS || b(3) == NGHTTP2_PUSH_PROMISE || b(3) == NGHTTP2_CONTINUATION) &&
             !(b(4) & NGHTTP2_FLAG_END_HEADERS);
    at += 9 + (b(0) << 16 | b(1) << 8 | b(2));
  }
  return s;
}

// ---- The client's side

struct Outcome {
  bool haveHead = false;
  int status = 0;
  std::string statusText;
  Fields headers;
  bool ok = false;
  std::string error;
  bool unprocessed = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

using fuzz::linkSide;
using fuzz::Listener;

struct Party {
  std::shared_ptr<http::Exchange> ex;
  bool reading = false;
  bool holding = false;
  bool holdAgain = false;
  Outcome o;
};

struct Served {
  std::vector<Outcome> outcomes;
  // A read ended inside a frame header read as a CONTINUATION's. libnghttp2
  // 1.52 as Debian patched it counts a CONTINUATION once for every read that
  // carries part of its header (nghttp2 issue 2817) and fails the connection
  // past 8: then the outcome depends on the cut.
  bool continuationSplit = false;
};

Served serve(const Server& s, fuzz::Cut cut) {
  Served served;
  boost::asio::io_context io;
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  Listener listener;
  http::H2Connection conn(std::make_unique<http::Link>(io.get_executor()), &listener);
  std::vector<Party> parties(s.exchanges);
  bool releasing = false;  // inside a release: the pieces are what was kept
  bool last = false;       // the final release: readers no longer hold
  for (std::size_t i = 0; i < parties.size(); ++i) {
    Party& p = parties[i];
    p.ex = std::make_shared<http::Exchange>(io.get_executor(), http::Request{"GET", "http://h/x", {}, {}},
                                            http::Target{"http", "h", "80", "h", "/x"}, nullptr);
    p.holdAgain = s.holdAgain[i];
    http::Exchange* ex = p.ex.get();  // the consumer must not own its exchange
    // A reader that holds again takes half of the piece: the connection
    // keeps the rest and offers it again.
    p.ex->setConsumer([&p, ex, &releasing, &last](std::string_view piece) -> std::size_t {
      FUZZ_CHECK(p.reading && !p.holding && ex->canTake());
      FUZZ_CHECK(ex->haveHead());
      FUZZ_CHECK(piece.size() <= static_cast<std::size_t>(http::H2Connection::kStreamWindow));
      std::size_t used = piece.size();
      if (releasing && p.holdAgain && !last) {
        p.holding = true;
        used = piece.size() / 2;
      }
      p.o.body.append(piece.substr(0, used));
      return used;
    });
    if (!s.lateStart[i]) {
      p.reading = true;
      p.ex->startReading();
    }
  }
  for (Party& p : parties) conn.start(p.ex);
  settle();

  auto release = [&](std::uint8_t mask) {
    releasing = true;
    for (std::size_t i = 0; i < parties.size(); ++i) {
      Party& p = parties[i];
      if (!(mask >> i & 1)) continue;
      if (!p.reading) {
        p.reading = true;
        p.ex->startReading();
      } else if (p.holding) {
        p.holding = false;
        p.ex->release();
      }
      settle();
    }
    releasing = false;
  };
  // Fed until the connection has gone: its link is closed then.
  auto feed = [&](std::string_view part) {
    fuzz::feedPieces(part, cut, [&](std::string_view piece) {
      if (listener.gones != 0) return false;
      if (piece.empty()) return true;  // a link never hands over nothing
      const auto end = static_cast<std::size_t>(piece.data() + piece.size() - s.bytes.data());
      auto next = std::upper_bound(s.continuations.begin(), s.continuations.end(), end);
      if (next != s.continuations.begin() && end < *std::prev(next) + 9 && end > *std::prev(next)) {
        served.continuationSplit = true;
      }
      linkSide(conn).onReceived(piece);
      settle();
      return true;
    });
  };
  std::size_t at = 0;
  for (const auto& [offset, mask] : s.releases) {
    feed(std::string_view(s.bytes).substr(at, offset - at));
    at = offset;
    release(mask);
  }
  feed(std::string_view(s.bytes).substr(at));
  last = true;
  release(0xff);
  if (listener.gones == 0) linkSide(conn).onClosed(Error("EOF", ErrorKind::EndOfInput));
  settle();
  release(0xff);

  for (Party& p : parties) {
    FUZZ_CHECK(p.ex->ended());
    Outcome& o = p.o;
    o.haveHead = p.ex->haveHead();
    if (o.haveHead) {
      o.status = p.ex->head().status;
      o.statusText = p.ex->head().statusText;
      for (const auto& h : p.ex->head().headers) o.headers.emplace_back(h.name, h.value);
    }
    auto err = p.ex->error();
    o.ok = !err;
    o.error = err ? err->text() : "";
    o.unprocessed = p.ex->unprocessed();
    served.outcomes.push_back(std::move(o));
  }
  FUZZ_CHECK(listener.gones <= 1);
  return served;
}

std::uint32_t streamOf(std::size_t exchange) { return exchange == 0 ? 1 : 3; }

// The same outcome, where a failed exchange may have had less or more of
// its body before the failure: the library checks a stream's data (its
// content-length, say) piece by piece as it comes.
bool sameOutcome(const Outcome& a, const Outcome& b) {
  if (a.ok || b.ok) return a == b;
  if (!a.body.starts_with(b.body) && !b.body.starts_with(a.body)) return false;
  Outcome x = a, y = b;
  x.body = y.body = "";
  return x == y;
}

// The streams of ours the client reset itself in a run, as their errors
// tell: a reset the server did not send ("stream reset (...)", or one
// taken for the server's), a frame found invalid on it, or its header list
// too large. The session closes such a stream only once
// its RST_STREAM has gone out, at the end of the read pass; what the
// server sent on it meanwhile (frames on a stream it still has, a GOAWAY
// refusing it) may fail the connection, and so the other exchanges, in
// one cut and not in another.
std::set<std::uint32_t> clientResets(const Server& s, const Served& served) {
  std::set<std::uint32_t> out;
  for (std::size_t i = 0; i < served.outcomes.size(); ++i) {
    const std::uint32_t id = streamOf(i);
    const std::string& e = served.outcomes[i].error;
    bool own = e.starts_with("http2: answer's header list over") || e.starts_with("http2: stream reset (") ||
               (e.starts_with("http2: invalid frame from the peer (") &&
                e.find(fmt::format(", stream {}): ", id)) != std::string::npos);
    if (e.starts_with("http2: stream reset by the peer (")) {
      own = std::none_of(s.resets.begin(), s.resets.end(), [&](const auto& r) {
        return r.first == id &&
               e == fmt::format("http2: stream reset by the peer ({})", nghttp2_http2_strerror(r.second));
      });
    }
    if (own) out.insert(id);
  }
  return out;
}

// Whether two runs may be compared.
bool comparable(const Served& a, const Served& b) {
  auto flooded = [](const Served& x) {
    return std::any_of(x.outcomes.begin(), x.outcomes.end(), [](const Outcome& o) { return o.error.starts_with(kFlooded); });
  };
  return !flooded(a) && !flooded(b) && !a.continuationSplit && !b.continuationSplit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Server s = build(fuzz::text(data, size));
  const Served whole = serve(s, fuzz::Cut::Whole);
  std::vector<Served> others{serve(s, fuzz::Cut::Random)};
  if (s.bytes.size() <= kMaxBytewise) others.push_back(serve(s, fuzz::Cut::Bytes));
  // After a reset of the client's own, only that exchange is compared.
  std::set<std::uint32_t> resets = clientResets(s, whole);
  for (const Served& other : others) resets.merge(clientResets(s, other));
  for (const Served& other : others) {
    if (!comparable(other, whole)) continue;
    for (std::size_t i = 0; i < whole.outcomes.size(); ++i) {
      if (std::any_of(resets.begin(), resets.end(), [&](std::uint32_t id) { return id != streamOf(i); })) continue;
      const Outcome& a = other.outcomes[i];
      const Outcome& b = whole.outcomes[i];
      // A stream error the library finds without a word (a DATA frame on a
      // half-closed stream, a wrong content-length) closes the stream only
      // once its RST_STREAM has gone out: a connection error found in the
      // same read fails it first, in another read not. Failed either way.
      const bool ownReset = a.error.starts_with("http2: stream reset (") || b.error.starts_with("http2: stream reset (");
      if (ownReset && !a.ok && !b.ok) continue;
      FUZZ_CHECK(sameOutcome(a, b));
    }
  }
  if (!s.builtOnly) return 0;
  for (std::size_t i = 0; i < whole.outcomes.size(); ++i) {
    const Outcome& o = whole.outcomes[i];
    if (!o.ok) continue;
    const Sent& sent = s.sent.at(streamOf(i));
    FUZZ_CHECK(sent.finalHead && sent.ended);
    FUZZ_CHECK(o.haveHead && o.status == sent.status);
    FUZZ_CHECK(o.statusText == http::statusText(sent.status));
    FUZZ_CHECK(o.headers == sent.headers);
    FUZZ_CHECK(o.body == sent.body);
  }
  return 0;
}
