/*
 * Accepts connections on two loopback ports and answers with prepared HTTP: fixed replies on one,
 * paced event streams on the other. A connection goes through readRequest, readBody and onRequest;
 * reply(), when the connection is kept alive, or a stream's finish() leads back to readRequest, so
 * one request is in hand at a time. startStream gives a stream to one of three pacers, which call
 * emit for its writes; sendBytes, waitWritable and flush carry bytes past a full socket. The
 * handlers change plain shared state without locks, so they must all run on the one loop thread;
 * three atomics copy counts out to other threads.
 */
#include "sim/load_peers.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tl::load {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// emit() writes head, marker and tail back to back, so the marker lands unescaped inside a JSON
// string and must hold no quote or backslash.
constexpr std::string_view kEventHead =
    R"(data: {"id":"chatcmpl-load","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")";
constexpr std::string_view kEventTail = "\"},\"finish_reason\":null}]}\n\n";
// Goes into the same chunk as the last fragments: the finish event, a blank line, then the end
// mark that clients of this API wait for.
constexpr std::string_view kStop =
    "data: "
    R"({"id":"chatcmpl-load","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";
// Chunked, so that the end of a stream is marked in the body itself and the connection can carry
// another request afterwards.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kProviders =
    R"({"default":"openai","default_system_prompt":"You are a load test.","providers":[]})";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr std::string_view kRefusal =
    R"({"error":{"message":"load: refused","type":"server_error","param":null,"code":null}})";
constexpr std::string_view kPositions = R"([{"account":"load","symbol":"BTC-USD","qty":1.5,"avg_price":64000}])";
// What the service's model request carries once a tool has answered.
constexpr std::string_view kToolResult = "\"tool_call_id\":";
// Every this many model requests, the soak refuses one.
constexpr int kRefuseEvery = 100;

// The whole answer of a round that calls the tool of turn `key`.
std::string toolCallReply(int key) {
  // The answer is complete before it is sent, so it carries a Content-Length instead of chunks and
  // goes out through reply(), past the pacers and the stream counts.
  std::string events;
  // Both arguments are pasted in as raw JSON. That is why finish is either null or a string that
  // brings its own quotes.
  auto event = [&](std::string_view delta, std::string_view finish) {
    events += R"(data: {"id":"chatcmpl-load","object":"chat.completion.chunk","choices":[{"index":0,"delta":)";
    events += delta;
    events += R"(,"finish_reason":)";
    events += finish;
    events += "}]}\n\n";
  };
  event(R"({"role":"assistant","content":null})", "null");
  // The key makes the call's id differ from turn to turn: key 42 gives "call_load42".
  event(std::string(R"({"tool_calls":[{"index":0,"id":"call_load)") + std::to_string(key) +
            R"(","type":"function","function":{"name":")" + std::string(toolOf(key)) + R"(","arguments":"{}"}}]})",
        "null");
  event("{}", R"("tool_calls")");
  events += "data: [DONE]\n\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(events.size()) +
         "\r\n\r\n" + events;
}

// Copies without a bounds check and returns the new end. The room is guaranteed by the size the
// Impl constructor gives scratch, so a longer piece in emit() needs a larger buffer there.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::string jsonReply(std::string_view body, std::string_view status = "200 OK") {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: application/json\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

tcp::acceptor listenLoopback(net::io_context& ioc) {
  tcp::acceptor a(ioc);
  // Port 0 lets the kernel choose a free port; platformPort() and modelPort() read the choice back
  // from the acceptor.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  // A long backlog, so that a burst of connects is not turned away while the loop is busy. Linux
  // cuts the value down to its own somaxconn limit.
  a.listen(65535);
  return a;
}

}  // namespace

// One accepted connection: HTTP requests one after another and, on the
// model port, one stream at a time.
struct PeerConn {
  PeerConn(tcp::socket s, bool isModel) : sock(std::move(s)), model(isModel) {}

  tcp::socket sock;
  bool model;
  // Cleared by close(), and also when the socket is given away on an upgrade, so that a later
  // close() does nothing.
  bool open = true;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  std::string out;  // a reply being written

  // The stream: gen changes whenever a stream starts or stops, so that a
  // pacer's stale reference is seen as such.
  bool streaming = false;
  std::uint32_t gen = 0;
  // The turn's number as read from the request, or -1 if there was none; such a stream is still
  // sent but not put on the board.
  int thread = -1;
  int seq = 0;               // next fragment
  std::int64_t tick = 0;     // index of the next write in the stream's schedule
  std::int64_t dueMs = 0;    // grid: the millisecond of the next write
  double phaseMs = 0;        // grid: offset of the stream's schedule
  std::int64_t phaseNs = 0;  // ungridded: offset of the stream's schedule
  std::string pending;       // bytes a full socket did not take yet
  bool waitingWrite = false;
  std::optional<net::steady_timer> timer;  // ungridded
};

// A pacer's reference to a stream.
struct PaceEntry {
  // Not owning. The connection stays allocated in Impl::conns, so even a stale entry can be
  // followed to compare its gen.
  PeerConn* c;
  std::uint32_t gen;
};

struct Peers::Impl {
  Impl(net::io_context& io, const Options& o, Handoff h, StreamBoard* b)
      : ioc(io),
        opt(o),
        handoff(std::move(h)),
        board(b),
        platformAcc(listenLoopback(io)),
        modelAcc(listenLoopback(io)),
        retry(io),
        gridTimer(io),
        rng(std::random_device{}()) {
    originNs = nowNs();
    const std::size_t maxEvent = kEventHead.size() + kMaxMarker + kEventTail.size();
    // Room for the largest write: a full burst with markers of maximum length plus the stop
    // events. Of the 48 further bytes, 16 lie before the body for the chunk's size line, and 7 are
    // needed after it for the closing CRLF and the "0" chunk.
    scratch.resize(32 + static_cast<std::size_t>(opt.burst) * maxEvent + kStop.size() + 16);
    if (opt.pace != Pace::Fast) {
      // The time between two writes, not two fragments: with burst 2 and rate 50, a write is due
      // every 40 ms.
      periodNs = static_cast<std::int64_t>(1e9 * opt.burst / opt.rate);
      periodMs = 1000.0 * opt.burst / opt.rate;
      // Rounded up, as the last write may be short: 101 fragments in bursts of 4 take 26 writes.
      // Reserving for all turns keeps the lateness vector from growing, and copying itself, in the
      // middle of a measurement.
      const std::int64_t writesPerStream = (opt.fragments + opt.burst - 1) / opt.burst;
      if (!opt.soak()) {
        ms.lateness.reserve(static_cast<std::size_t>(opt.turns) * static_cast<std::size_t>(writesPerStream));
      }
    }
    if (opt.pace == Pace::Grid) {
      // The size is a power of two so that a mask can replace the modulo, and longer than a period
      // so that a stream's next write never falls in the slot being walked. A period of 1500 ms
      // gives 2048 slots.
      std::size_t w = 1024;
      while (static_cast<double>(w) < periodMs + 64) w *= 2;
      wheel.resize(w);
      wheelMask = static_cast<std::int64_t>(w - 1);
    }
    accept(platformAcc, false);
    accept(modelAcc, true);
  }

  net::io_context& ioc;
  // A reference, so the caller's Options must live as long as the Peers.
  const Options& opt;
  Handoff handoff;
  StreamBoard* board;
  tcp::acceptor platformAcc;
  tcp::acceptor modelAcc;
  net::steady_timer retry;
  std::vector<std::unique_ptr<PeerConn>> conns;  // kept until the end: nothing refers to a freed one
  ModelStats ms;
  RestStats rs;
  // Copies of counts in ms, which has plain integers that other threads may not read while the
  // loop runs. They are stored relaxed, as no other data is published through them.
  std::atomic<int> brokenNow{0};
  std::atomic<int> doneNow{0};
  std::atomic<std::int64_t> offeredNow{0};
  std::vector<char> scratch;  // where every write is formatted

  std::int64_t originNs = 0;  // start of the schedules
  std::int64_t periodNs = 0;  // between two writes of a stream
  double periodMs = 0;

  // Grid: a wheel of millisecond slots, each the streams due then.
  std::vector<std::vector<PaceEntry>> wheel;
  std::int64_t wheelMask = 0;
  std::int64_t cursorMs = 0;  // last millisecond handled
  // Counts entries, including those of streams that have ended; these leave the count only when
  // gridWake walks their slot.
  std::size_t inWheel = 0;
  net::steady_timer gridTimer;
  bool gridArmed = false;
  // The millisecond the timer is set for; a wait handler that carries another value has been
  // overtaken and does nothing.
  std::int64_t armedMs = 0;

  // Fast: the streams that may write now, swept in turn.
  std::vector<PaceEntry> active, sweeping;
  bool pumpPosted = false;

  std::mt19937_64 rng;

  // False once the last fragment has been formatted, even if its bytes still wait in pending; from
  // then on flush() ends the stream, not a pacer.
  bool more(const PeerConn* c) const { return c->streaming && c->seq < opt.fragments; }

  void accept(tcp::acceptor& acc, bool model) {
    acc.async_accept([this, &acc, model](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: try again a little later.
        retry.expires_after(std::chrono::milliseconds(10));
        retry.async_wait([this, &acc, model](beast::error_code) { accept(acc, model); });
        return;
      }
      // Without this, Nagle's algorithm could hold back a small write until the one before it is
      // acknowledged, and the pacing would be lost.
      s.set_option(tcp::no_delay(true), ec);
      if (model) {
        ++ms.connections;
        ms.maxOpenConnections = std::max(ms.maxOpenConnections, ++ms.openConnections);
      }
      conns.push_back(std::make_unique<PeerConn>(std::move(s), model));
      // The raw pointer stays good when conns grows, as the vector moves only the unique_ptrs.
      readRequest(conns.back().get());
      accept(acc, model);
    });
  }

  // May be called more than once: the open flag makes sure that openConnections is lowered once.
  // The object itself stays, because handlers still to run hold a pointer to it.
  void close(PeerConn* c) {
    if (!c->open) return;
    c->open = false;
    if (c->model) --ms.openConnections;
    beast::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
  }

  void readRequest(PeerConn* c) {
    if (!c->open) return;
    // A Beast parser takes a single message, so each request gets a new one. buf is kept, as it
    // may already hold the first bytes of the next request.
    c->parser.emplace();
    // 64 MiB, well above Beast's default for requests, since a body over the limit ends the read
    // with an error and closes the connection.
    c->parser->body_limit(64u << 20);
    http::async_read_header(c->sock, c->buf, *c->parser, [this, c](beast::error_code ec, std::size_t) {
      if (ec) return close(c);
      // The header is read on its own for this case: such a client holds back its body until the
      // interim reply arrives, so waiting for the whole request would stall both ends.
      if (beast::iequals(c->parser->get()[http::field::expect], "100-continue")) {
        c->out = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(c->sock, net::buffer(c->out), [this, c](beast::error_code wec, std::size_t) {
          if (wec) return close(c);
          readBody(c);
        });
        return;
      }
      readBody(c);
    });
  }

  void readBody(PeerConn* c) {
    // A request without a body is complete after its header, and there is nothing more to read.
    if (c->parser->is_done()) return onRequest(c);
    http::async_read(c->sock, c->buf, *c->parser, [this, c](beast::error_code ec, std::size_t) {
      if (ec) return close(c);
      onRequest(c);
    });
  }

  void reply(PeerConn* c, std::string bytes, bool keepAlive) {
    // The write runs after this call returns, so the bytes must live in the connection. One buffer
    // is enough because the next request is read only once the write is done.
    c->out = std::move(bytes);
    net::async_write(c->sock, net::buffer(c->out), [this, c, keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return close(c);
      readRequest(c);
    });
  }

  void onRequest(PeerConn* c) {
    if (c->model) {
      onModel(c);
    } else {
      onRest(c);
    }
  }

  void onRest(PeerConn* c) {
    auto& req = c->parser->get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool ka = req.keep_alive();
    if (path == "/ws" && beast::iequals(req[http::field::upgrade], "websocket")) {
      ++rs.upgrades;
      std::string key(req[http::field::sec_websocket_key]);
      beast::error_code ec;
      // Takes the descriptor out of Asio without closing it, so that the receiver can own it. open
      // is cleared as well, or a later close() would act on a socket this object no longer has.
      int fd = c->sock.release(ec);
      c->open = false;
      if (!ec) handoff(fd, std::move(key));
      return;
    }
    if (path == "/admin/agent-providers") {
      ++rs.providers;
      reply(c, jsonReply(kProviders), ka);
    } else if (path == "/admin/agent-tools") {
      ++rs.tools;
      reply(c, jsonReply("[]"), ka);
    } else if (path.starts_with("/threads/") && path.ends_with("/touch")) {
      ++rs.touches;
      reply(c, std::string(kNoContent), ka);
    } else if (path.starts_with("/threads/") && path.ends_with("/messages")) {
      ++rs.messages;
      reply(c, jsonReply("[]"), ka);
    } else if (path == "/positions") {
      ++rs.positions;
      reply(c, jsonReply(kPositions), ka);
    } else if (path == "/routes") {
      ++rs.routes;
      reply(c, jsonReply("[]"), ka);
    } else {
      ++rs.other;
      reply(c, std::string(kNotFound), ka);
    }
  }

  void onModel(PeerConn* c) {
    auto& req = c->parser->get();
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() != http::verb::post || !target.substr(0, target.find('?')).ends_with("/chat/completions")) {
      ++ms.otherRequests;
      reply(c, std::string(kNotFound), req.keep_alive());
      return;
    }
    ++ms.requests;
    const std::int64_t now = nowNs();
    if (ms.firstRequestNs == 0) ms.firstRequestNs = now;
    ms.lastRequestNs = now;
    // One entry per request would grow without end in a soak, so only the bounded runs record it.
    if (!opt.soak()) ms.requestNs.push_back(now);
    const std::string& body = req.body();
    int thread = -1;
    if (auto p = body.find(kTurnText); p != std::string::npos) {
      const char* b = body.data() + p + kTurnText.size();
      // Reads the digits right after the first kTurnText in the body: "42" there gives 42. With no
      // digits, or a number too large for int, from_chars leaves thread at -1.
      std::from_chars(b, body.data() + body.size(), thread);
    }
    if (thread < 0) ++ms.unknownTurn;
    if (opt.soak()) {
      // Counts all chat requests, tool rounds included, so requests 100, 200 and so on are
      // refused. It is tested before the tool case and therefore wins over it.
      if (ms.requests % kRefuseEvery == 0) {
        ++ms.refused;
        return reply(c, jsonReply(kRefusal, "500 Internal Server Error"), req.keep_alive());
      }
      // A body without a tool result is the turn's first round. The second round carries one,
      // fails this test and goes on to the text stream.
      if (thread >= 0 && callsTool(thread) && body.find(kToolResult) == std::string::npos) {
        ++ms.toolAnswers;
        return reply(c, toolCallReply(thread), req.keep_alive());
      }
    }
    startStream(c, thread);
  }

  // Sends what it can now; the rest waits in the stream's buffer.
  void sendBytes(PeerConn* c, const char* p, std::size_t n) {
    // Bytes already wait, so new ones must queue behind them; a direct send here would put them on
    // the wire out of order.
    if (!c->pending.empty()) {
      c->pending.append(p, n);
      return;
    }
    // MSG_DONTWAIT keeps a full socket from blocking the loop and with it every other stream.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
    ssize_t r = ::send(c->sock.native_handle(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r == static_cast<ssize_t>(n)) return;
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return broken(c);
      r = 0;
    }
    // After a partial send only the tail is kept: if 300 of 1000 bytes were taken, the last 700
    // wait.
    c->pending.assign(p + r, n - static_cast<std::size_t>(r));
    waitWritable(c);
  }

  void waitWritable(PeerConn* c) {
    // One wait at a time is enough, as flush() sends whatever pending holds by then.
    if (c->waitingWrite) return;
    c->waitingWrite = true;
    c->sock.async_wait(tcp::socket::wait_write, [this, c, g = c->gen](beast::error_code ec) {
      c->waitingWrite = false;
      // A different gen means the stream this wait was started for is over, and pending may belong
      // to a newer one.
      if (ec || c->gen != g || !c->open) return;
      flush(c);
    });
  }

  void flush(PeerConn* c) {
    ssize_t r = ::send(c->sock.native_handle(), c->pending.data(), c->pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return broken(c);
      r = 0;
    }
    c->pending.erase(0, static_cast<std::size_t>(r));
    // Still not empty: wait again, and leave the end of the stream and its return to the pacer to
    // a later flush.
    if (!c->pending.empty()) return waitWritable(c);
    if (c->seq >= opt.fragments) return finish(c);
    // fastPump drops a stream whose bytes are waiting, so it has to be put back here. The timed
    // pacers keep their entry and go on appending to pending.
    if (opt.pace == Pace::Fast) fastAdd({c, c->gen});
  }

  void broken(PeerConn* c) {
    if (!c->streaming) return close(c);
    --ms.liveStreams;
    ++ms.streamsBroken;
    brokenNow.store(ms.streamsBroken, std::memory_order_relaxed);
    c->streaming = false;
    // Makes the stream's entries in the pacers, and its waits, stale; they are dropped when their
    // turn comes instead of being searched for.
    ++c->gen;
    close(c);
  }

  void finish(PeerConn* c) {
    --ms.liveStreams;
    ++ms.streamsDone;
    doneNow.store(ms.streamsDone, std::memory_order_relaxed);
    if (board && c->thread >= 0) board->streamDone(slotOf(c->thread, opt.turns), c->thread);
    c->streaming = false;
    ++c->gen;
    // No read is pending during a stream, so the next request on this connection is picked up only
    // from here.
    readRequest(c);
  }

  void startStream(PeerConn* c, int thread) {
    ms.maxLiveStreams = std::max(ms.maxLiveStreams, ++ms.liveStreams);
    c->streaming = true;
    ++c->gen;
    c->thread = thread;
    c->seq = 0;
    c->tick = 0;
    c->pending.clear();
    sendBytes(c, kStreamHead.data(), kStreamHead.size());
    // Sending the head may already have failed and ended the stream through broken(); a pacer must
    // not get it then.
    if (!c->streaming) return;
    // With nothing to pace, a single emit writes just the stop events and the end of the body.
    if (opt.fragments == 0) return emit(c, nowNs());
    switch (opt.pace) {
      case Pace::Fast:
        fastAdd({c, c->gen});
        break;
      case Pace::Grid:
        gridAdd(c);
        break;
      case Pace::Ungridded:
        ungriddedAdd(c);
        break;
    }
  }

  // One write of the stream: `burst` fragments stamped ns (the last write
  // also ends the events and the body), as one chunk.
  void emit(PeerConn* c, std::int64_t ns) {
    const int n = std::min(opt.burst, opt.fragments - c->seq);
    // The chunk's size is known only after its body is formatted, so the body starts 16 bytes in
    // and the size line is written backwards into that gap. A body of 300 bytes is "12c", so start
    // lies 5 bytes before body.
    char* body = scratch.data() + 16;
    char* p = body;
    for (int i = 0; i < n; ++i) {
      p = put(p, kEventHead);
      p = putMarker(p, ns, c->thread, c->seq++);
      p = put(p, kEventTail);
    }
    const bool last = c->seq >= opt.fragments;
    if (last) p = put(p, kStop);
    const std::size_t len = static_cast<std::size_t>(p - body);
    char hex[16];
    const std::size_t hl = static_cast<std::size_t>(std::to_chars(hex, hex + sizeof hex, len, 16).ptr - hex);
    char* start = body - hl - 2;
    std::memcpy(start, hex, hl);
    start[hl] = '\r';
    start[hl + 1] = '\n';
    p = put(p, "\r\n");
    if (last) p = put(p, "0\r\n\r\n");
    ms.offered += n;
    offeredNow.store(ms.offered, std::memory_order_relaxed);
    ++ms.writes;
    if (ms.firstWriteNs == 0) ms.firstWriteNs = ns;
    ms.lastWriteNs = ns;
    // Noted before the send, since a write counts as queued both when it joined waiting bytes and
    // when it left some behind.
    const bool queued = !c->pending.empty();
    sendBytes(c, start, static_cast<std::size_t>(p - start));
    if (queued || !c->pending.empty()) ++ms.queuedWrites;
    // If the last write did not fit, finish() is left to flush(). The streaming test covers a send
    // that failed and has already ended the stream.
    if (last && c->streaming && c->pending.empty()) finish(c);
  }

  // Fast: every stream with room writes once per sweep; a sweep is one
  // handler on the loop, so requests and other work go on between sweeps.
  void fastAdd(PaceEntry e) {
    active.push_back(e);
    // One posted handler serves all streams in active; posting one per stream would sweep the list
    // several times over.
    if (!pumpPosted) {
      pumpPosted = true;
      net::post(ioc, [this] { fastPump(); });
    }
  }

  void fastPump() {
    pumpPosted = false;
    sweeping.swap(active);
    for (PaceEntry e : sweeping) {
      PeerConn* c = e.c;
      // Drops streams that ended, sent all or have a full socket; in the last case flush() adds
      // the stream again once there is room.
      if (c->gen != e.gen || !more(c) || !c->pending.empty()) continue;
      emit(c, nowNs());
      if (c->gen == e.gen && more(c) && c->pending.empty()) active.push_back(e);
    }
    sweeping.clear();
    if (!active.empty() && !pumpPosted) {
      pumpPosted = true;
      net::post(ioc, [this] { fastPump(); });
    }
  }

  // Grid: stream s's k-th write is due at the whole millisecond nearest
  // phase(s) + k * period, phase(s) = s * period / turns. One timer wakes
  // the loop for each millisecond that has streams due.
  std::int64_t gridDue(const PeerConn* c) const {
    return std::llround(c->phaseMs + static_cast<double>(c->tick) * periodMs);
  }

  std::int64_t msNow() const { return (nowNs() - originNs) / 1'000'000; }

  void gridAdd(PeerConn* c) {
    const std::int64_t nowMs = msNow();
    // With an empty wheel no wake moves the cursor on, so it is brought up to the present here.
    // Otherwise the next wake would walk all the idle milliseconds.
    if (inWheel == 0) cursorMs = std::max(cursorMs, nowMs - 1);
    const int s = c->thread >= 0 ? c->thread % opt.turns : 0;
    c->phaseMs = periodMs * s / opt.turns;
    // Joins the schedule at its first write not yet past, without making up missed ones. With
    // period 50, phase 5 and nowMs 112, the quotient 2.14 rounds up to tick 3, due at 155.
    c->tick = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil((nowMs - c->phaseMs) / periodMs)));
    while (gridDue(c) <= cursorMs) ++c->tick;
    c->dueMs = gridDue(c);
    wheel[static_cast<std::size_t>(c->dueMs & wheelMask)].push_back({c, c->gen});
    ++inWheel;
    // The timer moves only to an earlier time; a later write is found when gridWake looks for its
    // next slot.
    if (!gridArmed || c->dueMs < armedMs) gridArmAt(c->dueMs);
  }

  void gridArmAt(std::int64_t m) {
    gridArmed = true;
    armedMs = m;
    // Setting a new expiry cancels the earlier wait. If that handler was already queued it runs
    // without an error, and the comparison with armedMs stops it.
    gridTimer.expires_at(atNs(originNs + m * 1'000'000));
    gridTimer.async_wait([this, m](beast::error_code ec) {
      if (ec || m != armedMs) return;
      gridArmed = false;
      gridWake();
    });
  }

  void gridWake() {
    const std::int64_t nowMs = msNow();
    // Walks each millisecond since the last wake, so a late wake still serves every slot it
    // passed, in order of due time.
    for (std::int64_t m = cursorMs + 1; m <= nowMs; ++m) {
      auto& slot = wheel[static_cast<std::size_t>(m & wheelMask)];
      if (slot.empty()) continue;
      const std::int64_t dueNs = originNs + m * 1'000'000;
      std::size_t keep = 0;
      // Streams go on to later slots only (the wheel is longer than a
      // period), so this slot does not change while it is walked.
      for (std::size_t i = 0; i < slot.size(); ++i) {
        const PaceEntry e = slot[i];
        PeerConn* c = e.c;
        if (c->gen != e.gen || !more(c)) {
          --inWheel;
          continue;
        }
        if (c->dueMs != m) {  // a later lap of the wheel
          // Entries that stay are moved to the front of the slot, and the resize after the loop
          // cuts off the rest.
          slot[keep++] = e;
          continue;
        }
        --inWheel;
        const std::int64_t t = nowNs();
        if (!opt.soak()) ms.lateness.push_back(t - dueNs);
        emit(c, t);
        if (c->gen == e.gen && more(c)) {
          ++c->tick;
          // Computed from the phase and the tick, not from the time of this write, so lateness
          // does not add up. If the new time is already past, this same wake reaches it further
          // on.
          c->dueMs = gridDue(c);
          wheel[static_cast<std::size_t>(c->dueMs & wheelMask)].push_back(e);
          ++inWheel;
        }
      }
      slot.resize(keep);
    }
    cursorMs = std::max(cursorMs, nowMs);
    if (inWheel == 0) return;
    // Looks one full lap ahead for the next slot in use. That slot may hold only entries of a
    // later lap; the wake then keeps them and arms again.
    for (std::int64_t m = cursorMs + 1; m <= cursorMs + wheelMask + 1; ++m) {
      if (!wheel[static_cast<std::size_t>(m & wheelMask)].empty()) return gridArmAt(m);
    }
  }

  // Ungridded: stream s's k-th write is due at phase(s) + k * period, the
  // phase drawn at random in [0, period), each on the stream's own timer.
  void ungriddedAdd(PeerConn* c) {
    c->phaseNs = std::uniform_int_distribution<std::int64_t>(0, periodNs - 1)(rng);
    const std::int64_t since = nowNs() - originNs - c->phaseNs;
    // Rounds up to the first write still to come: 130 ms into the schedule with a period of 50 ms
    // gives tick 3, due at 150 ms.
    c->tick = since <= 0 ? 0 : (since + periodNs - 1) / periodNs;
    if (!c->timer) c->timer.emplace(ioc);
    timerArm(c);
  }

  void timerArm(PeerConn* c) {
    // The due time comes from the fixed origin, so a late write does not shift the later ones. One
    // that is already past fires at once, and the stream catches up.
    c->timer->expires_at(atNs(originNs + c->phaseNs + c->tick * periodNs));
    c->timer->async_wait([this, c, g = c->gen](beast::error_code ec) {
      if (ec || c->gen != g || !more(c)) return;
      const std::int64_t t = nowNs();
      if (!opt.soak()) ms.lateness.push_back(t - (originNs + c->phaseNs + c->tick * periodNs));
      emit(c, t);
      if (c->gen == g && more(c)) {
        ++c->tick;
        timerArm(c);
      }
    });
  }
};

Peers::Peers(net::io_context& ioc, const Options& opt, Handoff handoff, StreamBoard* board)
    : impl_(std::make_unique<Impl>(ioc, opt, std::move(handoff), board)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Peers::~Peers() = default;

std::uint16_t Peers::platformPort() const { return impl_->platformAcc.local_endpoint().port(); }
std::uint16_t Peers::modelPort() const { return impl_->modelAcc.local_endpoint().port(); }
int Peers::streamsBrokenNow() const { return impl_->brokenNow.load(std::memory_order_relaxed); }
int Peers::streamsDoneNow() const { return impl_->doneNow.load(std::memory_order_relaxed); }
std::int64_t Peers::offeredNow() const { return impl_->offeredNow.load(std::memory_order_relaxed); }
const ModelStats& Peers::model() const { return impl_->ms; }
const RestStats& Peers::rest() const { return impl_->rs; }

}  // namespace tl::load
