#include "sim/load_bus.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <fmt/format.h>

#include "sim/load_ws.h"

namespace tl::load {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Where needle is in s at or after from (the whole of s when not there),
// or npos: the service writes the payload after the topic, but another
// field order is fine too.
std::size_t find(std::string_view s, std::string_view needle, std::size_t from = 0) {
  auto at = [&](std::size_t b, std::size_t e) -> std::size_t {
    const void* p = ::memmem(s.data() + b, e - b, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
  };
  const std::size_t r = at(std::min(from, s.size()), s.size());
  if (r != std::string_view::npos || from == 0) return r;
  return at(0, std::min(from + needle.size(), s.size()));
}

std::string excerpt(std::string_view s) {
  constexpr std::size_t kMax = 160;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
}

// The "error" member of an error change, as it is on the wire (escapes
// left as they are), looked for from `from` on; empty when there is none.
std::string_view errorText(std::string_view f, std::size_t from) {
  static constexpr std::string_view kError = "\"error\":\"";
  const auto p = find(f, kError, from);
  if (p == std::string_view::npos) return {};
  const std::size_t b = p + kError.size();
  std::size_t e = b;
  while (e < f.size() && f[e] != '"') e += f[e] == '\\' ? 2 : 1;
  return f.substr(b, std::min(e, f.size()) - b);
}

// How a turn ended.
enum class Outcome : std::uint8_t { None, End, Error };

// The other texts of error changes told apart in the results.
constexpr std::size_t kErrorTexts = 5;

}  // namespace

// One bus connection of the service.
struct BusConn {
  explicit BusConn(net::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  ws::Reader rd;
  std::string out, inflight;  // frames to write, frames being written
  bool writing = false;
  bool open = true;
  bool closing = false;     // a close frame came: answer it, then close
  bool subscribed = false;  // the service's "sub" came on it
  bool dropping = false;    // the soak drops it: read what is there, then close
  bool draining = false;    // its reader is handing over messages
};

std::chrono::nanoseconds lostTurnSilence(const Options& opt) {
  // A turn lasts fragments / rate seconds, its tool round and retries aside.
  const double turnSeconds = opt.rate > 0 ? opt.fragments / opt.rate : 0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>((5 + 3 * turnSeconds) * 1e9));
}

struct Bus::Impl {
  Impl(net::io_context& io, const Options& o, const StreamBoard* b)
      : ioc(io), opt(o), board(b), tick(io), soak(o.soak()) {
    const auto turns = static_cast<std::size_t>(opt.turns);
    gen.assign(turns, soak ? -1 : 0);
    nextSeq.assign(turns, 0);
    got.assign(turns, 0);
    ends.assign(turns, 0);
    outcome.assign(turns, Outcome::None);
    seen.assign(turns * static_cast<std::size_t>(opt.fragments), 0);
    if (soak) {
      running.assign(turns, 0);
      requested.assign(turns, 0);
      hitByDrop.assign(turns, 0);
      givenUp.assign(turns, -1);
      lastNs.assign(turns, 0);
      giveUpNs = lostTurnSilence(opt).count();
    } else {
      r.latency.reserve(turns * static_cast<std::size_t>(opt.fragments));
    }
  }

  net::io_context& ioc;
  const Options& opt;
  const StreamBoard* board;
  net::steady_timer tick;  // the soak's first requests and its watch for turns lost at a drop
  const bool soak;
  std::vector<std::unique_ptr<BusConn>> conns;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> subscribed{false};
  std::atomic<int> turnsEnded{0};
  std::atomic<std::int64_t> relayed{0};
  std::atomic<int> open{0};
  std::atomic<std::int64_t> stopNs{0};  // when the service was told to stop; 0: not yet
  const bool stopRun = opt.stopAfterSeconds > 0;

  // The checks' state per slot, on the loop's thread.
  std::vector<int> gen;               // the slot's turn now (its generation)
  std::vector<std::int32_t> nextSeq;  // one past the highest fragment seen
  std::vector<std::int32_t> got;      // fragments seen
  std::vector<std::int32_t> ends;     // end changes
  std::vector<Outcome> outcome;
  std::vector<std::uint8_t> seen;  // per slot and fragment
  BusResults r;

  // The soak's state, on the loop's thread but for the counts.
  bool soaking = false;
  std::vector<std::uint8_t> running;    // a turn under way on the slot
  std::vector<std::uint8_t> hitByDrop;  // a drop came while it was
  std::vector<int> givenUp;             // the generation last given up as lost at a drop
  std::vector<std::int64_t> lastNs;     // its last change (or its request going out)
  std::int64_t giveUpNs = 0;            // silence after which such a turn is given up
  std::vector<std::uint8_t> requested;  // its request went out, and no frame of its turn came yet
  BusConn* live = nullptr;              // the subscribed connection requests go on
  std::int64_t liveSinceNs = 0;
  BusConn* dropTarget = nullptr;  // the connection a drop waits to close
  std::int64_t dropBy = 0;        // when it closes it anyway
  std::vector<int> waiting;  // slots whose request waits for a subscription
  std::int64_t spreadNs = 0, soakStartNs = 0;
  int firstsSent = 0;  // slots whose first turn has started
  std::atomic<std::int64_t> startedNow{0}, finishedNow{0}, lostAtDropNow{0};
  std::atomic<int> dropsNow{0}, runningNow{0};

  void notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  void violation(std::string_view kind, std::string example, std::int64_t count = 1) {
    auto it =
        std::find_if(r.violations.begin(), r.violations.end(), [&](const Violation& v) { return v.kind == kind; });
    if (it == r.violations.end()) {
      r.violations.push_back(Violation{std::string(kind), 0, {}});
      it = r.violations.end() - 1;
    }
    it->count += count;
    if (it->examples.size() < 3) it->examples.push_back(std::move(example));
  }

  int keyOf(int slot) const { return gen[static_cast<std::size_t>(slot)] * opt.turns + slot; }

  static std::string ack(int cid) {
    return fmt::format(
        R"({{"id":"ack-1","type":"control.ack","version":"1.1","ts":0,"source":"bus","topic":"","payload":null,)"
        R"("ack":{{"for_id":"","status":"ok","reason":"cid-{}"}}}})",
        cid);
  }

  void adopt(int fd, const std::string& key) {
    auto owned = std::make_unique<BusConn>(ioc);
    BusConn* c = owned.get();
    boost::system::error_code ec;
    c->sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    c->sock.set_option(tcp::no_delay(true), ec);
    conns.push_back(std::move(owned));
    if (key.empty() || key.size() > boost::beast::websocket::detail::sec_ws_key_type::static_capacity) {
      c->out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c->closing = true;
      write(c);
      return;
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    c->out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    c->out.append(accept.data(), accept.size());
    c->out += "\r\n\r\n";
    ++r.connections;
    ws::appendFrame(c->out, ws::Text, ack(r.connections), false);
    ++open;
    write(c);
    read(c);
    notify();
  }

  void closeConn(BusConn* c) {
    if (!c->open) return;
    c->open = false;
    if (c == live) live = nullptr;
    boost::system::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    std::string().swap(c->out);
    if (!c->draining) releaseReader(c);
    --open;
    notify();
  }

  // Nothing reads a closed connection any more (its handlers see it
  // closed): the soak's dropped connections keep no buffers.
  static void releaseReader(BusConn* c) { c->rd = ws::Reader(1024); }

  void write(BusConn* c) {
    if (c->writing || !c->open) return;
    if (c->out.empty()) {
      if (c->closing) closeConn(c);
      return;
    }
    c->writing = true;
    c->inflight.swap(c->out);
    c->out.clear();
    net::async_write(c->sock, net::buffer(c->inflight), [this, c](boost::system::error_code ec, std::size_t) {
      c->writing = false;
      c->inflight.clear();
      if (ec) return closeConn(c);
      write(c);
    });
  }

  void read(BusConn* c) {
    auto [p, n] = c->rd.prepare();
    c->sock.async_read_some(net::buffer(p, n), [this, c](boost::system::error_code ec, std::size_t got) {
      if (!c->open) return;
      if (ec) return c->dropping && ec == net::error::operation_aborted ? finishDrop(c) : closeConn(c);
      c->rd.commit(got);
      if (!drain(c, nowNs())) return closeConn(c);
      if (c->dropping) return finishDrop(c);
      if (c->open && !c->closing) read(c);
    });
  }

  // Hands over every whole message read; false on a framing error, or
  // when the connection was closed meanwhile.
  bool drain(BusConn* c, std::int64_t now) {
    c->draining = true;
    const bool ok = c->rd.drain([&](std::uint8_t op, std::string_view pl) { onMessage(c, op, pl, now); });
    c->draining = false;
    if (!ok) violation("bad WebSocket framing", "a continuation frame without a first frame");
    if (!c->open) releaseReader(c);
    return ok && c->open;
  }

  void onMessage(BusConn* c, std::uint8_t op, std::string_view pl, std::int64_t now) {
    switch (op) {
      case ws::Text:
      case ws::Binary:
        onFrame(c, pl, now);
        break;
      case ws::Ping:
        ws::appendFrame(c->out, ws::Pong, pl, false);
        write(c);
        break;
      case ws::Close:
        if (!c->closing) {
          c->closing = true;
          ws::appendFrame(c->out, ws::Close, pl.substr(0, std::min<std::size_t>(pl.size(), 2)), false);
          write(c);
        }
        break;
      default:
        break;
    }
  }

  void onFrame(BusConn* c, std::string_view f, std::int64_t now) {
    ++r.frames;
    r.bytes += static_cast<std::int64_t>(f.size());
    static constexpr std::string_view kTopic = "\"topic\":\"changes.service.";
    const auto tp = find(f, kTopic);
    if (tp == std::string_view::npos) {
      if (!c->subscribed && find(f, "\"cmd\":\"sub\"") != std::string_view::npos) onSubscribed(c, now);
      if (soak) onOtherFrame(f, now);
      ++r.other;
      return;
    }
    const auto ts = tp + kTopic.size();
    const auto te = f.find('"', ts);
    if (te == std::string_view::npos) return violation("malformed change", excerpt(f));
    const std::string_view topic = f.substr(ts, te - ts);  // <name>.<thread>
    const auto dot = topic.rfind('.');
    const int key = dot == std::string_view::npos ? -1 : threadIndex(topic.substr(dot + 1));
    if (key < 0) return violation("change for an unknown thread", excerpt(f));
    const int slot = slotOf(key, opt.turns);
    const int g = generationOf(key, opt.turns);
    const auto si = static_cast<std::size_t>(slot);
    if (g > gen[si]) return violation("change for an unknown thread", excerpt(f));
    if (g < gen[si]) {
      // An earlier turn of the slot, over before this one's request went out.
      return violation(g == givenUp[si] ? "change of a turn given up as lost at a drop" : "change after its turn ended",
                       fmt::format("t{}: {}", key, excerpt(f)));
    }
    if (soak) {
      lastNs[si] = now;
      requested[si] = 0;
    }
    if (const auto d = find(f, "\"type\":\"text_delta\"", te); d != std::string_view::npos) {
      onDelta(f, key, slot, now, d);
    } else if (find(f, "\"type\":\"end\"", te) != std::string_view::npos) {
      onEnd(key, slot, now);
    } else if (const auto e = find(f, "\"type\":\"error\"", te); e != std::string_view::npos) {
      onError(f, key, slot, now, errorText(f, e));
    } else {
      ++r.other;
    }
  }

  // The soak: a frame of a turn other than its changes (its records on
  // "agent.<thread>", its thinking notice on "agent.<name>.<thread>.thinking")
  // tells that the service has its request.
  void onOtherFrame(std::string_view f, std::int64_t now) {
    static constexpr std::string_view kAgentTopic = "\"topic\":\"agent.";
    const auto tp = find(f, kAgentTopic);
    if (tp == std::string_view::npos) return;
    const auto ts = tp + kAgentTopic.size();
    const auto te = f.find('"', ts);
    if (te == std::string_view::npos) return;
    std::string_view topic = f.substr(ts, te - ts);
    while (!topic.empty()) {
      const auto dot = topic.find('.');
      const int key = threadIndex(topic.substr(0, dot));
      if (key >= 0) {
        const auto si = static_cast<std::size_t>(slotOf(key, opt.turns));
        if (generationOf(key, opt.turns) == gen[si]) {
          lastNs[si] = now;
          requested[si] = 0;
        }
        return;
      }
      topic.remove_prefix(dot == std::string_view::npos ? topic.size() : dot + 1);
    }
  }

  void onDelta(std::string_view f, int key, int slot, std::int64_t now, std::size_t from) {
    ++r.deltaFrames;
    static constexpr std::string_view kText = "\"text\":\"";
    const auto p = find(f, kText, from);
    const auto q = p == std::string_view::npos ? p : f.find('"', p + kText.size());
    if (q == std::string_view::npos) return violation("text_delta without a text", excerpt(f));
    std::string_view text = f.substr(p + kText.size(), q - p - kText.size());
    while (!text.empty()) {
      Marker m;
      const std::size_t n = readMarker(text, m);
      if (n == 0) return violation("text without a whole fragment marker", fmt::format("t{}: {}", key, excerpt(text)));
      text.remove_prefix(n);
      onFragment(m, key, slot, now);
    }
  }

  void onFragment(const Marker& m, int key, int slot, std::int64_t now) {
    // Kept current for other threads: a count read after an end was seen
    // includes every fragment before that end.
    relayed.store(++r.relayed, std::memory_order_relaxed);
    if (!soak) r.latency.push_back(now - m.ns);
    if (r.firstRelayNs == 0) r.firstRelayNs = now;
    r.lastRelayNs = now;
    if (m.thread != key) {
      return violation("fragment on the wrong thread", fmt::format("t{} got fragment {} of t{}", key, m.seq, m.thread));
    }
    if (m.seq < 0 || m.seq >= opt.fragments) {
      return violation("fragment number out of range", fmt::format("t{}: fragment {}", key, m.seq));
    }
    const auto si = static_cast<std::size_t>(slot);
    if (ends[si] > 0) violation("fragment after the end", fmt::format("t{}: fragment {}", key, m.seq));
    if (outcome[si] == Outcome::Error) {
      violation("fragment after the error change", fmt::format("t{}: fragment {}", key, m.seq));
    }
    auto& bit = seen[si * static_cast<std::size_t>(opt.fragments) + static_cast<std::size_t>(m.seq)];
    if (bit) return violation("duplicate fragment", fmt::format("t{}: fragment {}", key, m.seq));
    bit = 1;
    ++got[si];
    if (m.seq < nextSeq[si]) {
      violation("fragment out of order", fmt::format("t{}: fragment {} after {}", key, m.seq, nextSeq[si] - 1));
    } else {
      nextSeq[si] = m.seq + 1;
    }
  }

  bool afterStop(std::int64_t now) const {
    const std::int64_t stop = stopNs.load(std::memory_order_relaxed);
    return stop != 0 && now >= stop;
  }

  void onEnd(int key, int slot, std::int64_t now) {
    ++r.ends;
    const auto si = static_cast<std::size_t>(slot);
    if (++ends[si] > 1) return violation("more than one end", fmt::format("t{}", key));
    if (outcome[si] == Outcome::Error) return violation("end after the error change", fmt::format("t{}", key));
    outcome[si] = Outcome::End;
    if (afterStop(now)) ++r.endsAfterStop;
    const int e = turnsEnded.load(std::memory_order_relaxed) + 1;
    turnsEnded.store(e, std::memory_order_release);
    if (!soak && e == opt.turns) notify();
    if (soak) {
      if (callsTool(key)) ++r.toolTurnsEnded;
      finishTurn(slot);
    }
  }

  void onError(std::string_view f, int key, int slot, std::int64_t now, std::string_view text) {
    ++r.errors;
    const bool stopped = afterStop(now);
    if (stopped) {
      ++r.errorsAfterStop;
    } else if (!soak) {
      violation("error change", excerpt(f));
    }
    const auto si = static_cast<std::size_t>(slot);
    if (outcome[si] != Outcome::None) {
      return violation(outcome[si] == Outcome::End ? "error change after the end" : "more than one error change",
                       fmt::format("t{}: {}", key, text));
    }
    outcome[si] = Outcome::Error;
    r.lastErrorNs = now;
    // A request the service read only once it was draining is answered at
    // once, as it should be: not a turn the drain cut short.
    if (stopped && opt.graceMs >= 0 && text == kRestartingError && got[si] == 0) {
      ++r.turnsTurnedAway;
      return;
    }
    if (stopped && opt.graceMs >= 0 &&
        now < stopNs.load(std::memory_order_relaxed) + opt.graceMs * 1'000'000) {
      ++r.errorsInGrace;
    }
    if (text == kStoppingError) {
      ++r.turnsStopping;
    } else {
      ++r.turnsOtherError;
      auto it =
          std::find_if(r.otherErrors.begin(), r.otherErrors.end(), [&](const auto& p) { return p.first == text; });
      if (it != r.otherErrors.end()) {
        ++it->second;
      } else if (r.otherErrors.size() < kErrorTexts) {
        r.otherErrors.emplace_back(std::string(text), 1);
      }
    }
    if (soak) finishTurn(slot);
  }

  // The soak: a turn ended; the slot's next one starts while the soak goes on.
  void finishTurn(int slot) {
    const auto si = static_cast<std::size_t>(slot);
    const std::int32_t missing = opt.fragments - got[si];
    if (outcome[si] != Outcome::End) {
      r.unrelayedInError += missing;
    } else if (missing > 0 && hitByDrop[si]) {
      r.lostAtDrop += missing;
      lostAtDropNow.store(r.lostAtDrop, std::memory_order_relaxed);
      ++r.turnsHitByDrop;
    } else if (missing > 0) {
      violation("lost fragment", fmt::format("t{}: {} of {} fragments", keyOf(slot), missing, opt.fragments), missing);
    }
    overTurn(slot);
  }

  // The soak: a turn under way at a drop, silent since, whose stream the
  // fake model sent to its end: its end change went with the drop.
  void giveUp(int slot) {
    const auto si = static_cast<std::size_t>(slot);
    const std::int32_t missing = opt.fragments - got[si];
    r.lostAtDrop += missing;
    lostAtDropNow.store(r.lostAtDrop, std::memory_order_relaxed);
    if (missing > 0) ++r.turnsHitByDrop;
    ++r.endsLostAtDrop;
    givenUp[si] = gen[si];
    overTurn(slot);
  }

  void overTurn(int slot) {
    running[static_cast<std::size_t>(slot)] = 0;
    requested[static_cast<std::size_t>(slot)] = 0;
    --runningNow;
    ++finishedNow;
    if (soaking) {
      startTurn(slot);
    } else {
      notify();
    }
  }

  void startTurn(int slot) {
    const auto si = static_cast<std::size_t>(slot);
    ++gen[si];
    nextSeq[si] = 0;
    got[si] = 0;
    ends[si] = 0;
    outcome[si] = Outcome::None;
    std::fill_n(seen.begin() + static_cast<std::ptrdiff_t>(si * static_cast<std::size_t>(opt.fragments)),
                opt.fragments, std::uint8_t{0});
    hitByDrop[si] = 0;
    running[si] = 1;
    lastNs[si] = nowNs();
    ++runningNow;
    ++r.turnsStarted;
    startedNow.store(r.turnsStarted, std::memory_order_relaxed);
    if (!live) {
      waiting.push_back(slot);
      return;
    }
    requested[si] = 1;
    appendRequest(live->out, keyOf(slot));
    write(live);
  }

  void onSubscribed(BusConn* c, std::int64_t now) {
    c->subscribed = true;
    subscribed = true;
    notify();
    if (!soak || c->dropping) return;
    live = c;
    liveSinceNs = now;
    for (int slot : waiting) {
      lastNs[static_cast<std::size_t>(slot)] = now;
      requested[static_cast<std::size_t>(slot)] = 1;
      appendRequest(c->out, keyOf(slot));
    }
    waiting.clear();
    write(c);
  }

  void appendRequest(std::string& out, int key) {
    std::string payload;
    fmt::format_to(std::back_inserter(payload),
                   R"({{"id":"r{0}","type":"agent.request","version":"1.1","ts":0,"source":"ui",)"
                   R"("topic":"agent.openai.t{0}","payload":{{"text":"{1}{0}"}}}})",
                   key, kTurnText);
    ws::appendFrame(out, ws::Text, payload, false);
  }

  void sendRequests() {
    BusConn* c = nullptr;
    for (auto& x : conns) {
      if (x->open && !x->closing) c = x.get();
    }
    if (!c) return violation("no bus connection to send the requests on", "");
    for (int i = 0; i < opt.turns; ++i) {
      appendRequest(c->out, i);
      ++r.requestsSent;
    }
    r.requestsSentNs = nowNs();
    write(c);
  }

  void startSoak(std::int64_t spread) {
    soaking = true;
    spreadNs = spread;
    soakStartNs = nowNs();
    onTick();
  }

  // The soak's first turns, each at its moment, then every 250 ms the turns
  // that a drop may have cost their end.
  void onTick() {
    const std::int64_t now = nowNs();
    while (soaking && firstsSent < opt.turns &&
           now - soakStartNs >= spreadNs * firstsSent / opt.turns) {
      startTurn(firstsSent++);
    }
    if (live && board) {
      for (int slot = 0; slot < opt.turns; ++slot) {
        const auto si = static_cast<std::size_t>(slot);
        if (!running[si] || !hitByDrop[si]) continue;
        if (now - std::max(lastNs[si], liveSinceNs) < giveUpNs) continue;
        if (board->lastDone(slot) >= keyOf(slot)) giveUp(slot);
      }
    }
    const bool starting = soaking && firstsSent < opt.turns;
    tick.expires_after(starting ? std::chrono::milliseconds(5) : std::chrono::milliseconds(250));
    tick.async_wait([this](boost::system::error_code ec) {
      if (!ec) onTick();
    });
  }

  // Drops the connection the requests go on. From the call on, new
  // requests wait for the next connection; the drop itself waits until the
  // service has shown that it read every request sent on this one (a frame
  // for its turn; 2 s at most) and no write to it is under way, so that no
  // request goes with the connection. Then the connection's read, cut
  // short, reads what the socket holds, and closes it.
  void drop() {
    if (!dropTarget) {
      dropTarget = live;
      dropBy = nowNs() + 2'000'000'000;
      live = nullptr;
    }
    BusConn* c = dropTarget;
    if (!c || !c->open) {
      // Not connected: the drop is the next connection's.
      dropTarget = nullptr;
      return retryDrop(std::chrono::milliseconds(50));
    }
    const bool unread = std::any_of(requested.begin(), requested.end(), [](std::uint8_t x) { return x != 0; });
    if (c->writing || (unread && nowNs() < dropBy)) return retryDrop(std::chrono::milliseconds(1));
    dropTarget = nullptr;
    c->dropping = true;
    for (std::size_t si = 0; si < running.size(); ++si) {
      if (running[si]) hitByDrop[si] = 1;
    }
    ++r.drops;
    dropsNow.store(r.drops, std::memory_order_relaxed);
    boost::system::error_code ec;
    c->sock.cancel(ec);
  }

  void retryDrop(std::chrono::milliseconds after) {
    auto t = std::make_shared<net::steady_timer>(ioc, after);
    t->async_wait([this, t](boost::system::error_code ec) {
      if (!ec) drop();
    });
  }

  void finishDrop(BusConn* c) {
    for (;;) {
      auto [p, n] = c->rd.prepare();
      const ssize_t got = ::recv(c->sock.native_handle(), p, n, MSG_DONTWAIT);
      if (got <= 0) break;
      c->rd.commit(static_cast<std::size_t>(got));
      if (!drain(c, nowNs())) break;
    }
    closeConn(c);
  }

  BusResults results() {
    const auto perStream = static_cast<std::size_t>(opt.fragments);
    for (std::size_t t = 0; t < ends.size(); ++t) {
      if (soak) {
        if (!running[t]) continue;
        ++r.turnsStranded;
        r.unrelayed += opt.fragments - got[t];
        continue;
      }
      for (std::size_t s = 0; s < perStream; ++s) {
        if (seen[t * perStream + s]) continue;
        ++r.unrelayed;
        if (!stopRun) violation("lost fragment", fmt::format("t{}: fragment {}", t, s));
      }
      if (ends[t] == 0 && !stopRun) violation("turn without an end", fmt::format("t{}", t));
      if (outcome[t] == Outcome::None) ++r.turnsStranded;
    }
    r.turnsEnded = turnsEnded.load();
    return std::move(r);
  }
};

Bus::Bus(net::io_context& ioc, const Options& opt, const StreamBoard* board)
    : impl_(std::make_unique<Impl>(ioc, opt, board)) {}

Bus::~Bus() = default;

void Bus::adopt(int fd, std::string key) {
  net::post(impl_->ioc, [this, fd, key = std::move(key)] { impl_->adopt(fd, key); });
}

void Bus::sendRequests() {
  net::post(impl_->ioc, [this] { impl_->sendRequests(); });
}

void Bus::markStop() { impl_->stopNs.store(nowNs()); }

void Bus::startSoak(std::chrono::nanoseconds spread) {
  net::post(impl_->ioc, [this, n = spread.count()] { impl_->startSoak(n); });
}

void Bus::finishSoak() {
  net::post(impl_->ioc, [this] {
    impl_->soaking = false;
    impl_->notify();
  });
}

void Bus::dropConnection() {
  net::post(impl_->ioc, [this] { impl_->drop(); });
}

SoakProgress Bus::soakProgress() const {
  SoakProgress p;
  p.started = impl_->startedNow.load(std::memory_order_relaxed);
  p.ended = impl_->finishedNow.load(std::memory_order_relaxed);
  p.relayed = impl_->relayed.load(std::memory_order_relaxed);
  p.lostAtDrop = impl_->lostAtDropNow.load(std::memory_order_relaxed);
  p.drops = impl_->dropsNow.load(std::memory_order_relaxed);
  p.running = impl_->runningNow.load(std::memory_order_relaxed);
  return p;
}

bool Bus::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, pred);
}

bool Bus::subscribed() const { return impl_->subscribed.load(); }
int Bus::turnsEnded() const { return impl_->turnsEnded.load(); }
std::int64_t Bus::relayed() const { return impl_->relayed.load(std::memory_order_relaxed); }
int Bus::openConnections() const { return impl_->open.load(); }

BusResults Bus::results() { return impl_->results(); }

}  // namespace tl::load
