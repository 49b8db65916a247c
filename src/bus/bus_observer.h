// What the bus session and the outbound queue report as they work, for
// whoever counts it (the metrics). Every call is made on the loop and must
// return at once; the defaults do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tl::bus {

class BusObserver {
 public:
  virtual ~BusObserver() = default;

  // The handshake was acknowledged: the connection is up.
  virtual void connected() {}
  // A connection ended, or could not be made, while the service runs; the
  // session will dial again. cause: "dial", "rejected" (the bus refused the
  // upgrade with 400 or 409), "handshake", "subscribe", "read", "write" or
  // "closed" (the bus closed the connection).
  virtual void disconnected(std::string_view cause) { (void)cause; }
  // Frames written whole, and their bytes.
  virtual void published(std::size_t frames, std::size_t bytes) {
    (void)frames;
    (void)bytes;
  }
  // An inbound message's payload bytes.
  virtual void received(std::size_t bytes) { (void)bytes; }
  // A producer waited this long for room in the full outbound queue
  // (producers that found room at once are not reported).
  virtual void producerWaited(std::chrono::steady_clock::duration waited) { (void)waited; }
};

}  // namespace tl::bus
