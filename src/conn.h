// The bus session: one WebSocket connection at a time, its handshake and
// subscription, the read loop that hands agent requests to a hook, the
// writer that drains the outbound queue, and reconnection with jittered
// exponential backoff.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vector>

#include "config.h"
#include "context.h"
#include "wire.h"

namespace tl {

namespace ws {
class Connection;
}

// First in, first out; many producers; a put waits while the queue is full.
// It is never closed and outlives every connection.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity = 256) : capacity_(capacity) {}

  // Waits for room (or for the end of ctx, when one is given: then false).
  bool put(ClientCmd cmd, const Ctx& ctx = nullptr);
  // Waits for a command, or for stop to end (then nothing).
  std::optional<ClientCmd> take(const Ctx& stop);
  // Takes every command present, up to max, without waiting. When there is
  // none, the listener is armed: the next put calls it, once.
  std::vector<ClientCmd> tryTakeSome(std::size_t max);
  // Sets (or clears) the listener. It is called under the queue's lock, so
  // once cleared it is no longer running anywhere; it must be quick.
  void setListener(std::function<void()> listener);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<ClientCmd> q_;
  std::function<void()> listener_;
  bool armed_ = false;
  std::size_t waiting_ = 0;    // producers waiting for room
  std::size_t freedSince_ = 0;  // places freed since a producer was last woken
};

using RequestHook = std::function<void(const Ctx&, const std::string& threadID, const AgentRequestPayload&)>;

// The thread id of a request topic "agent.<name>.<thread>"; empty when the
// topic is not one (wrong prefix, empty rest, or a dot in the rest).
std::string threadIDFromRequestTopic(const std::string& topic, const std::string& name);

// The backoff arithmetic of the reconnect loop: the jittered wait for a
// backoff and a draw r in [0, 1), and the next backoff.
std::int64_t jitteredDelayMs(std::int64_t backoffMs, double r);
std::int64_t nextBackoffMs(std::int64_t backoffMs, std::int64_t maxMs);

class conn {
 public:
  conn(std::string name, RequestHook onRequest, std::shared_ptr<OutboundQueue> outbound);

  // Runs connections one after another until the service context ends.
  void reconnectLoop(const Ctx& ctx, const Config& cfg);
  // The whole life of one connection; no error only when the service
  // context ended while it was up.
  Result<void> connect(const Ctx& ctx, const Config& cfg);

  OutboundQueue& outbound() { return *outbound_; }
  const std::string& name() const { return name_; }
  const std::string& currentCid() const { return currentCid_; }

 private:
  // Fills the next run of commands to write: first those whose write failed
  // on the last connection, then what is queued.
  void nextRun(std::vector<std::string>& run);

  const std::string name_;
  const RequestHook onRequest_;
  const std::shared_ptr<OutboundQueue> outbound_;
  std::string currentCid_;  // session thread only
  // Commands taken from the queue but not written whole when a write failed:
  // sent first on the next connection. Only the writer of the current
  // connection touches them (on its I/O thread), and connections never overlap.
  std::vector<std::string> unsent_;
};

}  // namespace tl
