// The bus of the simulated platform: the WebSocket endpoint on the port of
// an HttpServer. It does what the platform's bus does for its clients:
//
//   - the upgrade: a second live connection under the same X-Service-Name
//     is refused with 409, a bad name with 400; a client without the header
//     (a user interface) is let in;
//   - the handshake: a "control.ack" envelope whose ack.reason is a fresh
//     connection id;
//   - "sub" and "unsub" frames with the wildcards "*" (exactly one token) and
//     ">" (one or more trailing tokens);
//   - "pub" frames: the envelope goes to every connection with a matching
//     subscription, the publisher's own included, once each;
//   - durable envelopes are stored under persistent_meta.thread_id for their
//     ttl seconds (the default ttl when they carry none);
//   - a frame that is not a valid command is answered with a "control.error"
//     envelope whose payload is a JSON string saying why; the connection
//     stays.
//
// It also keeps the latest envelopes of every topic, for the REST replay.
//
// This header includes no Boost: the WebSocket work is in sim_bus.cc and
// sim/ws_peer.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/wire.h"
#include "sim/http_server.h"
#include "sim/serve_tracker.h"

namespace tl::sim {

// Why a subscription pattern is not valid, or nothing when it is: tokens
// are separated by dots and none is empty; "*" and ">" stand alone as a
// token, and ">" only as the last one.
std::optional<std::string> patternProblem(std::string_view pattern);
// Why a topic to publish on is not valid: as a pattern, without wildcards.
std::optional<std::string> topicProblem(std::string_view topic);
// Whether a topic matches a valid pattern.
bool topicMatches(std::string_view pattern, std::string_view topic);

// Nanoseconds since the Unix epoch, now.
std::int64_t nowNanos();

class SimBus {
 public:
  struct Options {
    std::string source = "tradeloom-sim";      // the source of the envelopes the bus sends itself
    std::int64_t defaultTtlSeconds = 86400;    // the ttl of a durable envelope that has none
    std::size_t keepPerTopic = 1000;           // latest envelopes kept per topic for replay
    std::size_t maxOutbox = 65536;             // a client this far behind is disconnected
    bool log = true;                           // connections, subscriptions and errors on the log
  };

  struct Stats {
    std::size_t connections = 0;
    std::vector<std::string> services;  // names of the live named connections, sorted
    std::size_t subscriptions = 0;
    std::size_t threads = 0;          // threads with stored envelopes
    std::uint64_t published = 0;      // envelopes taken from "pub" frames
    std::uint64_t delivered = 0;      // envelopes sent to subscribers
  };

  SimBus();
  explicit SimBus(Options options);
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // Takes over the upgrade requests of the server.
  void attach(HttpServer& server);
  // Closes every connection and waits until none uses this object (before
  // the server stops; the destructor does it too).
  void stop();

  // The stored envelopes of a thread, oldest first, each as compact JSON;
  // expired ones are dropped.
  std::vector<std::string> threadMessages(const std::string& thread);
  // The latest envelopes published on topics that match the pattern (a
  // plain topic matches itself), oldest first.
  std::vector<bus::Envelope> recent(std::string_view pattern) const;
  // The topics that carried traffic, with how many envelopes each kept.
  std::map<std::string, std::size_t> topics() const;

  Stats stats() const;

  // Waits until some connection holds a subscription that matches the
  // topic; false after the limit.
  bool waitSubscriber(std::string_view topic, std::chrono::milliseconds limit) const;
  // Waits until the subscriptions of all connections number at least n.
  bool waitSubscriptions(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Client {
    std::shared_ptr<WsPeer> live;  // null while the handshake runs
    std::string name;              // X-Service-Name, empty for a user interface
    std::string cid;
    std::vector<std::string> patterns;
  };
  struct Stored {
    std::string json;
    std::chrono::system_clock::time_point expires;
  };

  void serve(void* req, void* socket, std::uint64_t id);
  void onFrame(std::uint64_t id, std::string frame);
  void sendError(std::uint64_t id, const std::string& why);
  void publish(std::uint64_t from, bus::Envelope env);
  std::string label(std::uint64_t id) const;  // under mu_

  const Options opt_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, Client> clients_;
  std::map<std::string, std::vector<Stored>> threads_;
  std::map<std::string, std::deque<bus::Envelope>> traffic_;
  std::uint64_t cids_ = 0;
  std::uint64_t published_ = 0;
  std::uint64_t delivered_ = 0;
  ServeTracker tracker_{mu_, cv_};
};

}  // namespace tl::sim
