// The WebSocket connections a bus of the simulator (FakeBus, SimBus)
// serves, so that stopping the bus can end them all and wait until none
// uses it: how many serve calls are under way, the descriptors of the
// connections still in their handshake, and the connections that are live.
//
// The bus's mutex guards it, so the bus changes its own records in the same
// critical sections; waiters on the bus's condition variable are woken when
// a serve call ends. Serve calls run on the HttpServer's connection
// threads; stopAll on any other.
//
// This header includes no Boost.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace tl::sim {

class WsPeer;

class ServeTracker {
 public:
  ServeTracker(std::mutex& mu, std::condition_variable& cv);
  ServeTracker(const ServeTracker&) = delete;
  ServeTracker& operator=(const ServeTracker&) = delete;

  // Under the lock: whether stopAll was called.
  bool stopped() const { return stopped_; }
  // Under the lock: begins a serve call, or false once stopped (the call
  // then serves nothing). Right after it, the call makes a Serving.
  bool enter();

  // Stops: shuts down the sockets of the connections in their handshake
  // (blocked in a plain read or write), closes the live ones, and waits
  // until every serve call has ended. Takes the lock.
  void stopAll();

  // One serve call after enter(), on its thread. It ends with this object:
  // under the lock, atEnd runs and the call is no longer counted.
  class Serving {
   public:
    explicit Serving(ServeTracker& tracker, std::function<void()> atEnd = {});
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // Under the lock: the connection's descriptor, while its handshake
    // runs; shut down at once when stopped.
    void handshaking(int fd);
    // Under the lock: the handshake is done and the peer serves; closed at
    // once when stopped.
    void live(const std::shared_ptr<WsPeer>& peer);
    // Under the lock: the peer has ended; stopAll no longer reaches it.
    void gone();

   private:
    ServeTracker& tracker_;
    std::function<void()> atEnd_;
    int fd_ = -1;
    std::shared_ptr<WsPeer> peer_;
  };

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::set<int> handshaking_;                // descriptors of connections not yet serving
  std::set<std::shared_ptr<WsPeer>> live_;  // connections serving
  int serving_ = 0;                          // serve calls in progress
  bool stopped_ = false;
};

}  // namespace tl::sim
