// A minimal relay, in place of the service, for the ceiling run: on a
// thread of its own with a plain level-triggered epoll loop (one receive per
// readable socket and nothing else per event), it dials the bus over loopback
// (a real WebSocket), subscribes, and for every agent.request opens a
// connection to the fake model, posts a streaming chat request naming the
// turn, reads the chunked server-sent events, takes each fragment's text
// and writes a text_delta change carrying it to the bus, then an end change.
// It parses no JSON beyond finding the few keys it needs; frames to the bus
// are batched into as few writes as the bus takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pthread.h>

#include "sim/load_common.h"

namespace tl::load {

struct RelayStats {
  int turns = 0;               // streams read to their end
  int failures = 0;            // model connections that failed
  std::int64_t fragments = 0;  // fragments relayed
};

class Relay {
 public:
  Relay(const Options& opt, std::uint16_t busPort, std::uint16_t modelPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the relay's thread, which dials the bus; false when it cannot.
  bool start();
  // Ends the thread and waits for it (the destructor does it too).
  void stop();
  // The relay's thread, for its CPU time.
  pthread_t thread();
  // Once stopped.
  RelayStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::load
