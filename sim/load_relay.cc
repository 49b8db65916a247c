/*
 * Turns agent requests arriving from the bus into streaming calls to the fake model, and the
 * model's events into change frames back to the bus. The caller's thread dials the bus and sends
 * the upgrade request; one relay thread then runs an epoll loop that owns the sockets, buffers and
 * counters. A bus message leads to startCall, model bytes go through a chunk decoder and an event
 * splitter into the shared buffer `out`, and flushBus sends that buffer after each batch of
 * events. Since the counters have no lock, stop must come before stats.
 */
#include "sim/load_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/load_proc.h"
#include "sim/load_ws.h"

namespace tl::load {

namespace {
// A text change is kDeltaHead, the thread, kDeltaMid, the text, kDeltaTail; an end change is
// kDeltaHead, the thread, kEndMid.
constexpr std::string_view kDeltaHead =
    R"({"cmd":"pub","body":{"id":"relay","type":"changes","version":"1.1","ts":0,"source":"openai",)"
    R"("topic":"changes.service.openai.)";
constexpr std::string_view kDeltaMid = R"(","payload":{"data":{"type":"text_delta","text":")";
constexpr std::string_view kDeltaTail = R"("}}}})";
constexpr std::string_view kEndMid = R"(","payload":{"data":{"type":"end"}}}})";

// A blocking loopback connection without Nagle's delay, or -1.
int dialNoDelay(std::uint16_t port) {
  int fd = dialLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because a send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

// One model call: the chunked event stream of the answer.
struct RelayCall {
  int fd = -1;
  std::string thread;
  std::string head;  // the response head, until its blank line
  std::string sse;   // event-stream bytes not yet a whole event
  enum class State { Head, Size, Data, DataEnd, Done } state = State::Head;
  // Back at 0 whenever a chunk has been read out, so the next size line can add its digits to it
  // directly.
  std::size_t chunk = 0;   // size being read, then bytes left in the chunk
  bool sizeEnded = false;  // past the digits of a size line
  // How many bytes of the line end after a chunk's data are still to be skipped.
  int crlf = 0;
};

struct Relay::Impl {
  Impl(const Options& o, std::uint16_t bp, std::uint16_t mp) : opt(o), busPort(bp), modelPort(mp) {}
  // The thread is joined first, because it uses the descriptors closed below.
  ~Impl() {
    stop();
    for (auto& c : calls) {
      if (c->fd >= 0) ::close(c->fd);
    }
    if (bus >= 0) ::close(bus);
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
  }

  const Options& opt;
  std::uint16_t busPort, modelPort;
  int ep = -1, wake = -1, bus = -1;
  char wakeTag = 0, busTag = 0;  // their addresses tell the events apart
  std::thread th;
  ws::Reader busIn{64 * 1024};
  bool upgraded = false;
  bool subscribed = false;
  std::string out;       // frames to the bus, appended to
  std::string sending;   // frames being sent, swapped with out once sent
  std::size_t sent = 0;  // bytes of sending already sent
  bool watchingOut = false;
  std::string payload;  // one frame's payload, reused
  std::vector<char> in = std::vector<char>(64 * 1024);
  // Epoll holds raw pointers to these records, so each has its own allocation that stays put as
  // the vector grows. Finished calls remain here until the relay is destroyed.
  std::vector<std::unique_ptr<RelayCall>> calls;
  RelayStats st;

  // A refused bus connection shows up here as false, but the bus's answer to the upgrade is only
  // read later, by the relay thread. Descriptors opened before a failure are left for the
  // destructor.
  bool start() {
    out.reserve(2 * kMaxWaiting);
    sending.reserve(2 * kMaxWaiting);
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bus = dialNoDelay(busPort);
    if (ep < 0 || wake < 0 || bus < 0) return false;
    if (!sendAll(bus,
                 "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "X-Service-Name: openai\r\n\r\n")) {
      return false;
    }
    watch(wake, &wakeTag, EPOLLIN, EPOLL_CTL_ADD);
    watch(bus, &busTag, EPOLLIN, EPOLL_CTL_ADD);
    // From here on the sockets and buffers belong to the new thread, so everything it needs is set
    // up above.
    th = std::thread([this] { run(); });
    pthread_setname_np(th.native_handle(), "load-relay");
    return true;
  }

  // The write makes the eventfd readable, which wakes the thread from epoll_wait or from the poll
  // in roomForFrames. Without a running thread, as after a first stop, it does nothing.
  void stop() {
    if (!th.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    th.join();
  }

  void watch(int fd, void* tag, std::uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    ::epoll_ctl(ep, op, fd, &e);
  }

  void run() {
    epoll_event evs[1024];
    for (;;) {
      const int n = ::epoll_wait(ep, evs, 1024, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        void* tag = evs[i].data.ptr;
        // Leaves at once: the rest of the batch is not handled and frames still waiting are not
        // sent.
        if (tag == &wakeTag) return;
        if (tag == &busTag) {
          // EPOLLOUT needs no branch of its own, as flushBus runs after every batch anyway.
          if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readBus();
        } else {
          // Asked before each model read, because one read can add many frames. `out` can
          // therefore pass the bound by what a single receive of up to 64 KiB produces.
          if (!roomForFrames()) return;
          readModel(static_cast<RelayCall*>(tag));
        }
      }
      // Flushing once per batch rather than per frame is what joins many small frames into few
      // writes.
      flushBus();
    }
  }

  // Frames waiting for the bus are bounded: above the bound the relay reads
  // no model stream until the bus has taken them. False when stopped.
  static constexpr std::size_t kMaxWaiting = 1u << 20;
  bool roomForFrames() {
    while (out.size() >= kMaxWaiting && bus >= 0) {
      flushBus();
      if (out.size() < kMaxWaiting) break;
      // The wake descriptor is polled too; otherwise stop would wait in join for as long as the
      // bus took nothing.
      pollfd p[2] = {{bus, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
      if (p[1].revents) return false;
    }
    return true;
  }

  // Sends what the bus takes now; watches for room when it takes less.
  void flushBus() {
    if (bus < 0) return;
    for (;;) {
      // Only a fully sent buffer is swapped for `out`, so frames go out in order and new ones
      // never move bytes that are partly sent. The swap also keeps both buffers' capacity in use.
      if (sent == sending.size()) {
        sending.clear();
        sent = 0;
        if (out.empty()) break;
        sending.swap(out);
      }
      ssize_t n = ::send(bus, sending.data() + sent, sending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const bool want = sent < sending.size();
    // The loop is level-triggered, so asking for EPOLLOUT with nothing to send would wake it over
    // and over. The epoll set is changed only when the answer changes.
    if (want != watchingOut) {
      watchingOut = want;
      watch(bus, &busTag, EPOLLIN | (want ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
    }
  }

  void readBus() {
    auto [p, cap] = busIn.prepare();
    const ssize_t got = ::recv(bus, p, cap, MSG_DONTWAIT);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, bus, nullptr);
      ::close(bus);
      // With -1 here flushBus sends nothing more and roomForFrames stops holding back the model
      // streams.
      bus = -1;
      return;
    }
    busIn.commit(static_cast<std::size_t>(got));
    if (!upgraded) {
      const auto pending = busIn.pending();
      const auto end = pending.find("\r\n\r\n");
      // The upgrade answer may come in several pieces; what has arrived stays in the reader until
      // the blank line is there.
      if (end == std::string_view::npos) return;
      if (!pending.starts_with("HTTP/1.1 101")) return;
      // Frames that came in the same receive as the answer stay behind it and are drained below.
      busIn.consume(end + 4);
      upgraded = true;
    }
    busIn.drain([this](std::uint8_t op, std::string_view pl) {
      if (op == ws::Text) onBusMessage(pl);
    });
  }

  void onBusMessage(std::string_view m) {
    if (!subscribed) {
      subscribed = true;  // the first message is the handshake's ack
      ws::appendFrame(out, ws::Text, R"({"cmd":"sub","topic":"agent.openai.>"})", true);
      return;
    }
    static constexpr std::string_view kTopic = "\"topic\":\"agent.openai.";
    // The thread is what follows the prefix up to the closing quote: the topic agent.openai.t7
    // gives t7. Messages without an agent.request type are passed over.
    const auto p = m.find(kTopic);
    if (p == std::string_view::npos || m.find("\"type\":\"agent.request\"") == std::string_view::npos) return;
    const auto b = p + kTopic.size();
    const auto e = m.find('"', b);
    if (e == std::string_view::npos) return;
    startCall(std::string(m.substr(b, e - b)));
  }

  // Dials and sends with blocking calls on the relay thread, so the loop handles nothing else
  // meanwhile. The record goes into `calls` before anything can fail.
  void startCall(std::string thread) {
    calls.push_back(std::make_unique<RelayCall>());
    RelayCall* c = calls.back().get();
    c->thread = std::move(thread);
    std::string body = R"({"model":"load","stream":true,"messages":[{"role":"user","content":")";
    body += kTurnText;
    body += std::to_string(threadIndex(c->thread));
    body += R"("}]})";
    const std::string req =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Accept: text/event-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    c->fd = dialNoDelay(modelPort);
    if (c->fd < 0 || !sendAll(c->fd, req)) return fail(c);
    watch(c->fd, c, EPOLLIN, EPOLL_CTL_ADD);
  }

  // The record outlives its socket, and fd -1 marks it as finished for readModel and the
  // destructor.
  void closeCall(RelayCall* c) {
    if (c->fd < 0) return;
    ::close(c->fd);  // leaves the epoll set with it
    c->fd = -1;
  }

  void fail(RelayCall* c) {
    ++st.failures;
    closeCall(c);
  }

  void readModel(RelayCall* c) {
    if (c->fd < 0) return;
    const ssize_t got = ::recv(c->fd, in.data(), in.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A peer that closes (0) before the last chunk counts as a failure, just like a receive error.
    if (got <= 0) return fail(c);
    onModelBytes(c, in.data(), static_cast<std::size_t>(got));
  }

  // False once the stream has ended (or failed).
  bool onModelBytes(RelayCall* c, const char* p, std::size_t n) {
    if (c->state == RelayCall::State::Head) {
      c->head.append(p, n);
      const auto end = c->head.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (!c->head.starts_with("HTTP/1.1 200")) {
        fail(c);
        return false;
      }
      c->state = RelayCall::State::Size;
      // Copied out because `head` is cleared next; the nested call starts in state Size, so it
      // goes no deeper.
      std::string rest = c->head.substr(end + 4);
      c->head.clear();
      return rest.empty() || onModelBytes(c, rest.data(), rest.size());
    }
    while (n > 0) {
      switch (c->state) {
        case RelayCall::State::Size: {
          const char ch = *p++;
          --n;
          if (ch == '\n') {
            // A size of zero is the last chunk. Whatever follows it is not read, as the connection
            // is closed below.
            if (c->chunk == 0) {
              c->state = RelayCall::State::Done;
              break;
            }
            c->state = RelayCall::State::Data;
            c->sizeEnded = false;
          } else if (!c->sizeEnded) {
            int v = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (v < 0) {
              // The first character that is no hex digit, a carriage return or the start of an
              // extension, ends the number. For "1a\r\n" the size goes 1, then 1 * 16 + 10 = 26.
              c->sizeEnded = true;
            } else {
              c->chunk = c->chunk * 16 + static_cast<std::size_t>(v);
            }
          }
          break;
        }
        case RelayCall::State::Data: {
          // A chunk may span receives and a receive may hold several chunks, so this takes the
          // smaller of the two.
          const std::size_t k = std::min(n, c->chunk);
          c->sse.append(p, k);
          p += k;
          n -= k;
          c->chunk -= k;
          if (c->chunk == 0) {
            c->state = RelayCall::State::DataEnd;
            c->crlf = 2;
          }
          break;
        }
        case RelayCall::State::DataEnd:
          ++p;
          --n;
          if (--c->crlf == 0) c->state = RelayCall::State::Size;
          break;
        default:
          n = 0;
          break;
      }
      if (c->state == RelayCall::State::Done) break;
    }
    std::size_t pos = 0;
    // Chunk borders need not match event borders, so only whole events are taken and the rest
    // waits. With "ab\n\ncd" the event is "ab", pos becomes 4 and "cd" is kept.
    for (auto e = c->sse.find("\n\n"); e != std::string::npos; e = c->sse.find("\n\n", pos)) {
      onEvent(c, std::string_view(c->sse).substr(pos, e - pos));
      pos = e + 2;
    }
    c->sse.erase(0, pos);
    if (c->state == RelayCall::State::Done) {
      // Reached after the event loop above, so the end change follows the turn's last fragment in
      // `out`.
      ++st.turns;
      payload.assign(kDeltaHead);
      payload += c->thread;
      payload += kEndMid;
      ws::appendFrame(out, ws::Text, payload, true);
      closeCall(c);
      return false;
    }
    return true;
  }

  void onEvent(RelayCall* c, std::string_view ev) {
    static constexpr std::string_view kContent = "\"content\":\"";
    const auto p = ev.find(kContent);
    if (p == std::string_view::npos) return;
    const auto b = p + kContent.size();
    const auto e = ev.find('"', b);
    if (e == std::string_view::npos) return;
    ++st.fragments;
    payload.assign(kDeltaHead);
    payload += c->thread;
    payload += kDeltaMid;
    // The text goes from one JSON string into another with its escapes untouched, so it is neither
    // decoded nor encoded again.
    payload += ev.substr(b, e - b);
    payload += kDeltaTail;
    ws::appendFrame(out, ws::Text, payload, true);
  }
};

Relay::Relay(const Options& opt, std::uint16_t busPort, std::uint16_t modelPort)
    : impl_(std::make_unique<Impl>(opt, busPort, modelPort)) {}

// Defined here, where Impl is complete, as unique_ptr needs; destroying Impl stops the thread.
Relay::~Relay() = default;

bool Relay::start() { return impl_->start(); }
void Relay::stop() { impl_->stop(); }
// Names the thread only between a successful start and stop, since joining gives up the handle.
pthread_t Relay::thread() { return impl_->th.native_handle(); }
RelayStats Relay::stats() const { return impl_->st; }

}  // namespace tl::load
