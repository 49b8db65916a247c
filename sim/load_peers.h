// The service's fake peers, all on one event loop (one thread): the
// platform's REST API (the endpoints a start and a turn use) and the bus's
// upgrade on one port, the model service's streaming Chat Completions on
// another, and the pacers that time every model stream's writes.
//
// A model request names its turn in the user's text ("load turn <i>"); the
// answer streams the turn's fragments as server-sent events in a chunked
// body, each fragment's text a marker "@<written ns>:<i>:<seq> ". No stream
// has a thread or a heap allocation per fragment: fragments are formatted
// into one scratch buffer and sent straight to the socket; only what a full
// socket does not take is kept, in the stream's own buffer, until the
// socket can take more.
//
// In the soak the fake model also plays a model that calls tools and
// fails now and then: the first round of a turn picked by callsTool()
// answers at once with a call of toolOf(key) and finish reason
// "tool_calls" (the service asks the fake REST API for /positions or
// /routes), and the round after the tool's result streams the text; every
// hundredth model request is refused with status 500. Each text stream
// sent to its end is put on the stream board. Nothing is kept per request
// or per write in the soak, so that the program's memory stays flat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "sim/load_common.h"

namespace tl::load {

// What the fake model did (read on the loop's thread, or after it stopped).
struct ModelStats {
  std::int64_t offered = 0;       // fragments written (or queued behind a full socket)
  std::int64_t writes = 0;        // writes of fragments (`burst` fragments each)
  std::int64_t queuedWrites = 0;  // writes that found the socket full and waited in the stream's buffer
  std::int64_t firstWriteNs = 0;
  std::int64_t lastWriteNs = 0;
  int requests = 0;                                    // model requests
  int unknownTurn = 0;                                 // model requests without a turn in their text
  int streamsDone = 0;                                 // streams sent to the end
  int streamsBroken = 0;                               // streams whose connection failed
  int otherRequests = 0;                               // requests for anything but chat completions
  int refused = 0;                                     // soak: requests refused with status 500
  int toolAnswers = 0;                                 // soak: first rounds answered with a tool call
  int liveStreams = 0;                                 // streams going on now
  int maxLiveStreams = 0;                              // the most at once
  int connections = 0;                                 // connections accepted on the model's port
  int openConnections = 0;                             // of those, open now
  int maxOpenConnections = 0;                          // the most open at once
  std::int64_t firstRequestNs = 0, lastRequestNs = 0;  // model requests' arrival
  std::vector<std::int64_t> requestNs;                 // each model request's arrival
  std::vector<std::int64_t> lateness;                  // paced modes: each write's time minus its due time, ns
};

struct RestStats {
  int providers = 0, tools = 0, touches = 0, messages = 0, other = 0, upgrades = 0;
  int positions = 0, routes = 0;  // the tools' queries
};

class Peers {
 public:
  // Gets the socket of a bus upgrade request (the caller owns it from then
  // on) and its Sec-WebSocket-Key; called on the loop's thread.
  using Handoff = std::function<void(int fd, std::string key)>;

  // Listens on two loopback ports at once; the loop serves them once it
  // runs. The board (the soak's) learns of every text stream sent to its end.
  Peers(boost::asio::io_context& ioc, const Options& opt, Handoff handoff, StreamBoard* board = nullptr);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::uint16_t platformPort() const;
  std::uint16_t modelPort() const;

  // So far (from any thread): streams whose connection failed, streams sent
  // to the end, fragments offered.
  int streamsBrokenNow() const;
  int streamsDoneNow() const;
  std::int64_t offeredNow() const;
  // Only once the loop has stopped (or on its thread).
  const ModelStats& model() const;
  const RestStats& rest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::load
