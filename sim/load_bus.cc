#include "sim/load_bus.h"

#include <string.h>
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
  bool closing = false;  // a close frame came: answer it, then close
};

struct Bus::Impl {
  Impl(net::io_context& io, const Options& o) : ioc(io), opt(o) {
    const auto turns = static_cast<std::size_t>(opt.turns);
    nextSeq.assign(turns, 0);
    ends.assign(turns, 0);
    outcome.assign(turns, Outcome::None);
    seen.assign(turns * static_cast<std::size_t>(opt.fragments), 0);
    r.latency.reserve(turns * static_cast<std::size_t>(opt.fragments));
  }

  net::io_context& ioc;
  const Options& opt;
  std::vector<std::unique_ptr<BusConn>> conns;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> subscribed{false};
  std::atomic<int> turnsEnded{0};
  std::atomic<std::int64_t> relayed{0};
  std::atomic<int> open{0};
  std::atomic<std::int64_t> stopNs{0};  // when the service was told to stop; 0: not yet
  const bool stopRun = opt.stopAfterSeconds > 0;

  // The checks' state, on the loop's thread.
  std::vector<std::int32_t> nextSeq;  // per thread: one past the highest fragment seen
  std::vector<std::int32_t> ends;     // per thread: end changes
  std::vector<Outcome> outcome;       // per thread
  std::vector<std::uint8_t> seen;     // per thread and fragment
  BusResults r;

  void notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  void violation(std::string_view kind, std::string example) {
    auto it =
        std::find_if(r.violations.begin(), r.violations.end(), [&](const Violation& v) { return v.kind == kind; });
    if (it == r.violations.end()) {
      r.violations.push_back(Violation{std::string(kind), 0, {}});
      it = r.violations.end() - 1;
    }
    ++it->count;
    if (it->examples.size() < 3) it->examples.push_back(std::move(example));
  }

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
    boost::system::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    --open;
    notify();
  }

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
      if (ec) return closeConn(c);
      c->rd.commit(got);
      const std::int64_t now = nowNs();
      const bool ok = c->rd.drain([&](std::uint8_t op, std::string_view pl) { onMessage(c, op, pl, now); });
      if (!ok) {
        violation("bad WebSocket framing", "a continuation frame without a first frame");
        return closeConn(c);
      }
      if (c->open && !c->closing) read(c);
    });
  }

  void onMessage(BusConn* c, std::uint8_t op, std::string_view pl, std::int64_t now) {
    switch (op) {
      case ws::Text:
      case ws::Binary:
        onFrame(pl, now);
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

  void onFrame(std::string_view f, std::int64_t now) {
    ++r.frames;
    r.bytes += static_cast<std::int64_t>(f.size());
    static constexpr std::string_view kTopic = "\"topic\":\"changes.service.";
    const auto tp = find(f, kTopic);
    if (tp == std::string_view::npos) {
      if (!subscribed.load(std::memory_order_relaxed) && find(f, "\"cmd\":\"sub\"") != std::string_view::npos) {
        subscribed = true;
        notify();
      }
      ++r.other;
      return;
    }
    const auto ts = tp + kTopic.size();
    const auto te = f.find('"', ts);
    if (te == std::string_view::npos) return violation("malformed change", excerpt(f));
    const std::string_view topic = f.substr(ts, te - ts);  // <name>.<thread>
    const auto dot = topic.rfind('.');
    const int t = dot == std::string_view::npos ? -1 : threadIndex(topic.substr(dot + 1));
    if (t < 0 || t >= opt.turns) return violation("change for an unknown thread", excerpt(f));
    if (const auto d = find(f, "\"type\":\"text_delta\"", te); d != std::string_view::npos) {
      onDelta(f, t, now, d);
    } else if (find(f, "\"type\":\"end\"", te) != std::string_view::npos) {
      onEnd(t, now);
    } else if (const auto e = find(f, "\"type\":\"error\"", te); e != std::string_view::npos) {
      onError(f, t, now, errorText(f, e));
    } else {
      ++r.other;
    }
  }

  void onDelta(std::string_view f, int t, std::int64_t now, std::size_t from) {
    ++r.deltaFrames;
    static constexpr std::string_view kText = "\"text\":\"";
    const auto p = find(f, kText, from);
    const auto q = p == std::string_view::npos ? p : f.find('"', p + kText.size());
    if (q == std::string_view::npos) return violation("text_delta without a text", excerpt(f));
    std::string_view text = f.substr(p + kText.size(), q - p - kText.size());
    while (!text.empty()) {
      Marker m;
      const std::size_t n = readMarker(text, m);
      if (n == 0) return violation("text without a whole fragment marker", fmt::format("t{}: {}", t, excerpt(text)));
      text.remove_prefix(n);
      onFragment(m, t, now);
    }
  }

  void onFragment(const Marker& m, int t, std::int64_t now) {
    // Kept current for other threads: a count read after an end was seen
    // includes every fragment before that end.
    relayed.store(++r.relayed, std::memory_order_relaxed);
    r.latency.push_back(now - m.ns);
    if (r.firstRelayNs == 0) r.firstRelayNs = now;
    r.lastRelayNs = now;
    if (m.thread != t) {
      return violation("fragment on the wrong thread", fmt::format("t{} got fragment {} of t{}", t, m.seq, m.thread));
    }
    if (m.seq < 0 || m.seq >= opt.fragments) {
      return violation("fragment number out of range", fmt::format("t{}: fragment {}", t, m.seq));
    }
    const auto ti = static_cast<std::size_t>(t);
    if (ends[ti] > 0) violation("fragment after the end", fmt::format("t{}: fragment {}", t, m.seq));
    if (outcome[ti] == Outcome::Error) {
      violation("fragment after the error change", fmt::format("t{}: fragment {}", t, m.seq));
    }
    auto& bit = seen[ti * static_cast<std::size_t>(opt.fragments) + static_cast<std::size_t>(m.seq)];
    if (bit) return violation("duplicate fragment", fmt::format("t{}: fragment {}", t, m.seq));
    bit = 1;
    if (m.seq < nextSeq[ti]) {
      violation("fragment out of order", fmt::format("t{}: fragment {} after {}", t, m.seq, nextSeq[ti] - 1));
    } else {
      nextSeq[ti] = m.seq + 1;
    }
  }

  bool afterStop(std::int64_t now) const {
    const std::int64_t stop = stopNs.load(std::memory_order_relaxed);
    return stop != 0 && now >= stop;
  }

  void onEnd(int t, std::int64_t now) {
    ++r.ends;
    const auto ti = static_cast<std::size_t>(t);
    if (++ends[ti] > 1) return violation("more than one end", fmt::format("t{}", t));
    if (outcome[ti] == Outcome::Error) return violation("end after the error change", fmt::format("t{}", t));
    outcome[ti] = Outcome::End;
    if (afterStop(now)) ++r.endsAfterStop;
    const int e = turnsEnded.load(std::memory_order_relaxed) + 1;
    turnsEnded.store(e, std::memory_order_release);
    if (e == opt.turns) notify();
  }

  void onError(std::string_view f, int t, std::int64_t now, std::string_view text) {
    ++r.errors;
    const bool stopped = afterStop(now);
    if (stopped) {
      ++r.errorsAfterStop;
    } else {
      violation("error change", excerpt(f));
    }
    const auto ti = static_cast<std::size_t>(t);
    if (outcome[ti] != Outcome::None) {
      return violation(outcome[ti] == Outcome::End ? "error change after the end" : "more than one error change",
                       fmt::format("t{}: {}", t, text));
    }
    outcome[ti] = Outcome::Error;
    r.lastErrorNs = now;
    if (stopped && opt.graceMs >= 0 && now < stopNs.load(std::memory_order_relaxed) + opt.graceMs * 1'000'000) {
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
  }

  void sendRequests() {
    BusConn* c = nullptr;
    for (auto& x : conns) {
      if (x->open && !x->closing) c = x.get();
    }
    if (!c) return violation("no bus connection to send the requests on", "");
    std::string payload;
    for (int i = 0; i < opt.turns; ++i) {
      payload.clear();
      fmt::format_to(std::back_inserter(payload),
                     R"({{"id":"r{0}","type":"agent.request","version":"1.1","ts":0,"source":"ui",)"
                     R"("topic":"agent.openai.t{0}","payload":{{"text":"{1}{0}"}}}})",
                     i, kTurnText);
      ws::appendFrame(c->out, ws::Text, payload, false);
      ++r.requestsSent;
    }
    r.requestsSentNs = nowNs();
    write(c);
  }

  BusResults results() {
    const auto perStream = static_cast<std::size_t>(opt.fragments);
    for (std::size_t t = 0; t < ends.size(); ++t) {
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

Bus::Bus(net::io_context& ioc, const Options& opt) : impl_(std::make_unique<Impl>(ioc, opt)) {}

Bus::~Bus() = default;

void Bus::adopt(int fd, std::string key) {
  net::post(impl_->ioc, [this, fd, key = std::move(key)] { impl_->adopt(fd, key); });
}

void Bus::sendRequests() {
  net::post(impl_->ioc, [this] { impl_->sendRequests(); });
}

void Bus::markStop() { impl_->stopNs.store(nowNs()); }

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
