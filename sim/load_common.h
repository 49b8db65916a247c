// What the parts of the load program share: its options, the steady clock
// in nanoseconds, the marker every model fragment carries
// ("@<written ns>:<thread>:<seq> ", JSON-safe) with its reader, the turns'
// keys, and the board where the fake model tells the bus which streams it
// sent to their end.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tl::load {

using Clock = std::chrono::steady_clock;

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline Clock::time_point atNs(std::int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// How the fake model times each stream's writes.
enum class Pace {
  Fast,       // back to back, streams taking turns on the loop
  Grid,       // R per second per stream, due times on a shared 1 ms grid
  Ungridded,  // R per second per stream, each write at its own timer expiry
};

// What stands between the service and the fake model.
enum class ModelTls {
  None,  // the service dials the fake model itself (plain HTTP/1.1)
  H1,    // nghttpx, TLS, http/1.1 only by ALPN
  H2,    // nghttpx, TLS, h2 and http/1.1 by ALPN
};

struct Options {
  bool ceiling = false;  // an in-process relay instead of the service
  bool admin = false;    // the service's admin endpoint on and scraped every second
  int turns = 1000;      // concurrent turns (threads t0 .. t<turns-1>)
  int fragments = 200;   // text fragments per turn
  double rate = 0;       // fragments per second per stream; 0: as fast as possible
  Pace pace = Pace::Fast;
  int burst = 1;            // fragments per write
  double idleSeconds = -1;  // >= 0: the idle run
  double timeoutSeconds = 300;
  double stopAfterSeconds = -1;  // > 0: SIGTERM to the service that long after the requests
  std::int64_t graceMs = -1;     // >= 0: the service's stop_grace_ms (with stopAfterSeconds)
  int soakMinutes = 0;           // > 0: the soak
  double minuteSeconds = 60;     // the soak's minute
  std::string service;           // the service binary
  ModelTls modelTls = ModelTls::None;

  bool soak() const { return soakMinutes > 0; }
};

// The text of the error change every turn still running gets when the
// service stops.
inline constexpr std::string_view kStoppingError = "openai: the service is stopping";
// What a request that reaches the service during a drain is answered with.
inline constexpr std::string_view kRestartingError = "openai: the service is restarting";

// Turns are known by a key. The `turns` turns at once are slots 0 ..
// turns-1; the g-th turn of slot s (g from 0) has the key g * turns + s and
// the thread "t<key>", so that a thread is never used twice while the
// state kept per slot stays the same size. Without the soak every slot has
// one turn, and the key is the slot. A request's text names the key so
// that the fake model can tell which turn a model request serves.
inline constexpr std::string_view kTurnText = "load turn ";

inline int slotOf(int key, int turns) { return key % turns; }
inline int generationOf(int key, int turns) { return key / turns; }

// In the soak, a tenth of the turns (picked by their keys, the same for the
// fake model and the bus) have the model call a tool in their first round.
inline bool callsTool(int key) { return (static_cast<std::uint32_t>(key) * 2654435761u >> 16) % 10 == 0; }
// The tool it calls: both are answered by the fake REST API.
inline std::string_view toolOf(int key) { return key % 2 == 0 ? "get_positions" : "list_routes"; }

// Per slot, the key of the last turn whose text stream the fake model sent
// to its end (-1: none yet): written on the peers' loop, read on the bus's.
class StreamBoard {
 public:
  explicit StreamBoard(int slots) : done_(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(slots))) {
    for (int i = 0; i < slots; ++i) done_[static_cast<std::size_t>(i)].store(-1, std::memory_order_relaxed);
  }
  void streamDone(int slot, int key) {
    auto& d = done_[static_cast<std::size_t>(slot)];
    if (d.load(std::memory_order_relaxed) < key) d.store(key, std::memory_order_release);
  }
  int lastDone(int slot) const { return done_[static_cast<std::size_t>(slot)].load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<int>[]> done_;
};

// Longest marker: '@', 19 digits, ':', 10 digits, ':', 10 digits, ' '.
inline constexpr std::size_t kMaxMarker = 48;

inline char* putMarker(char* p, std::int64_t ns, int thread, int seq) {
  *p++ = '@';
  p = std::to_chars(p, p + 20, ns).ptr;
  *p++ = ':';
  p = std::to_chars(p, p + 11, thread).ptr;
  *p++ = ':';
  p = std::to_chars(p, p + 11, seq).ptr;
  *p++ = ' ';
  return p;
}

struct Marker {
  std::int64_t ns = 0;
  int thread = -1;
  int seq = -1;
};

// Reads the marker at the start of s; returns its length, 0 when s does
// not start with a whole marker.
inline std::size_t readMarker(std::string_view s, Marker& m) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b == e || *b != '@') return 0;
  const char* p = b + 1;
  auto r1 = std::from_chars(p, e, m.ns);
  if (r1.ec != std::errc() || r1.ptr == e || *r1.ptr != ':') return 0;
  auto r2 = std::from_chars(r1.ptr + 1, e, m.thread);
  if (r2.ec != std::errc() || r2.ptr == e || *r2.ptr != ':') return 0;
  auto r3 = std::from_chars(r2.ptr + 1, e, m.seq);
  if (r3.ec != std::errc() || r3.ptr == e || *r3.ptr != ' ') return 0;
  return static_cast<std::size_t>(r3.ptr + 1 - b);
}

// The key of a thread name "t<key>", or -1.
inline int threadIndex(std::string_view name) {
  if (name.size() < 2 || name[0] != 't') return -1;
  int i = -1;
  auto r = std::from_chars(name.data() + 1, name.data() + name.size(), i);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return -1;
  return i;
}

}  // namespace tl::load
