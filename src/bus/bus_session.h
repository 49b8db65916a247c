// The bus session: one WebSocket connection at a time, its handshake and
// subscription, the read loop that hands agent requests to a hook, the
// writer that drains the outbound queue, and reconnection with jittered
// exponential backoff. It all runs as tasks on the service's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "bus/bus_observer.h"
#include "bus/outbound_queue.h"
#include "bus/wire.h"
#include "http/tls.h"

namespace tl::bus {

namespace ws {
class WebSocket;
}

// The thread id of a request topic "agent.<name>.<thread>"; empty when the
// topic is not one (wrong prefix, empty rest, or a rest that holds a dot, a
// wildcard "*" or ">", white space or a control character).
std::string threadIdFromRequestTopic(const std::string& topic, const std::string& name);

// The backoff arithmetic of the reconnect loop: the jittered wait for a
// backoff and a draw r in [0, 1), and the next backoff.
std::int64_t jitteredDelayMs(std::int64_t backoffMs, double r);
std::int64_t nextBackoffMs(std::int64_t backoffMs, std::int64_t maxMs);

// The extra headers of the bus upgrade request: Authorization (only with a
// key), X-Service-Name and X-Protocol-Version (only with a name),
// X-Service-Cid (only with a connection id from an earlier handshake).
std::vector<std::pair<std::string, std::string>> connectHeaders(const std::string& apiKey, const std::string& name,
                                                                const std::string& cid);

// What the session is told of the configuration.
struct BusOptions {
  std::string name = "openai";  // the service's name: its topics and upgrade headers
  std::string url = "ws://127.0.0.1:8080/ws";
  std::string apiKey;  // empty: no Authorization header
  std::int64_t reconnectBaseMs = 500;
  std::int64_t reconnectMaxMs = 30000;
};

class BusSession {
 public:
  // The queue, and the observer when there is one, outlive the session
  // object.
  BusSession(BusOptions options, RequestHook onRequest, OutboundQueue& outbound, BusObserver* observer = nullptr);

  // Runs connections one after another until the service context ends.
  Task<void> reconnectLoop(Ctx ctx);
  // The whole life of one connection; no error only when the service
  // context ended while it was up.
  Task<Result<void>> connect(const Ctx& ctx);

  // Ends the session for good, for the stop: waits until everything put in
  // the queue before it has been written whole (or the context ends), then
  // closes the connection with the closing handshake, bounded by the
  // context's deadline. The reconnect loop ends without a word once its
  // connection is gone (its context must end too, so that a backoff sleep
  // ends).
  Task<void> finish(const Ctx& bound);
  // Nothing is queued, waiting for room, or being written, and a connection
  // is up: what was put has gone out.
  bool flushed() const;

  const std::string& name() const { return options_.name; }
  // Whether a connection is up (its handshake acknowledged), the id the
  // bus gave the last one, and when the last one came up.
  bool connected() const { return connected_; }
  const std::string& cid() const { return currentCid_; }
  std::optional<std::chrono::steady_clock::time_point> lastConnectAt() const { return lastConnectAt_; }

 private:
  struct Writer;
  // The steps of connect, in order; each sets endCause_ to its own name
  // (the dial: "rejected" when the bus refused the upgrade).
  // Dials with the upgrade headers; logs a refused upgrade.
  Task<Result<std::unique_ptr<ws::WebSocket>>> dial(const Ctx& ctx);
  // Waits for the bus's control.ack; from it the connection is up.
  Task<Result<void>> handshake(ws::WebSocket& c);
  // Subscribes to the service's request topics.
  Task<Result<void>> subscribe(ws::WebSocket& c);
  // Spawns the writer task; stopWriter tells it to stop, closes the
  // connection and waits for the writer's end.
  void startWriter(const Executor& ex, ws::WebSocket& c, Writer& w);
  Task<void> stopWriter(ws::WebSocket& c, Writer& w);
  // Reads until the connection fails or ends, handing each message to
  // dispatch; the read's error unless the service context ended. Sets
  // endCause_ to why it ended ("write" when the writer failed first).
  Task<Result<void>> readLoop(const Ctx& ctx, ws::WebSocket& c, const Writer& w);
  // The filter: hands an agent request for this service from another
  // source to the hook and logs a control.error; drops everything else.
  void dispatch(const Ctx& ctx, const std::string& msg);
  // Drains the queue onto the connection until told to stop or a write fails.
  Task<void> write(ws::WebSocket& c, Writer& w);
  // Fills the next run of frames to write: first those whose write failed
  // on the last connection, then what is queued.
  void nextRun(std::vector<std::string>& run);

  const BusOptions options_;
  const RequestHook onRequest_;
  OutboundQueue& outbound_;
  BusObserver* const observer_;
  std::string currentCid_;
  bool connected_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastConnectAt_;
  // Why the last connection ended (see BusObserver::disconnected).
  std::string_view endCause_;
  // Frames taken from the queue but not written whole when a write failed:
  // sent first on the next connection. Connections never overlap.
  std::vector<std::string> unsent_;
  // The connection of the running connect, and whether its writer is in
  // the middle of a run.
  ws::WebSocket* conn_ = nullptr;
  bool writing_ = false;
  // finish has begun the closing handshake: the connection's end is the
  // session's.
  bool finishing_ = false;
  // The closing handshake is under way on conn_; closeDone_ is woken at its
  // end (connect keeps the connection until then).
  bool closing_ = false;
  std::unique_ptr<Wakeup> closeDone_;
  // While finish waits for the queue to be written: woken by every step
  // that may have written it (a run's end, a connection coming up).
  Wakeup* progress_ = nullptr;
  // The TLS sessions a reconnect resumes.
  std::shared_ptr<http::TlsContext> tls_;
};

}  // namespace tl::bus
