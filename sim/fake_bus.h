// A fake platform bus: the WebSocket side of the platform's server, on the
// same port as an HttpServer. Scriptable per connection (refuse the upgrade
// with a status, or send a given first message, or nothing), it records
// every upgrade's headers and every frame it receives byte for byte, and
// lets a test inject messages, ping, or close a connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/http_server.h"
#include "sim/serve_tracker.h"

namespace tl::sim {

class FakeBus {
 public:
  struct Script {
    int refuseStatus = 0;              // non-zero: answer the upgrade with this status instead
    std::optional<std::string> hello;  // the first message; none: send nothing
  };

  // A control.ack handshake reply carrying cid as the ack's reason.
  static std::string ackWithCid(const std::string& cid);
  // A handshake reply without an ack block.
  static std::string ackWithoutBlock();
  // An envelope of another type, as a first message.
  static std::string envelopeOfType(const std::string& type);

  FakeBus();
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  // Takes over the upgrade requests of the server.
  void attach(HttpServer& server);
  // Closes every connection and waits until none uses this object (call it
  // before the server stops; the destructor does).
  void stop();

  // Scripts for the next connections, in order; after them every connection
  // is answered with ackWithCid("cid-N"), N counting connections from 1.
  void pushScript(Script s);

  // When set, frames are handed to it (on the connection's thread) instead
  // of being stored: for load tests.
  void setFrameSink(std::function<void(std::string_view)> sink);

  struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;  // the upgrade request's headers
    std::string target;
    bool refused = false;
    bool open = false;
    std::vector<std::string> frames;  // every message received, in order
    int pongs = 0;                    // pongs received (answers to ping())
    int closeCode = 0;                // of the service's close frame; 0: none came
  };

  // Connections seen so far (refused ones included), oldest first.
  std::size_t connections() const;
  Seen connection(std::size_t i) const;
  // Waits until n connections have been seen; false after the limit.
  bool waitConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection i has finished its handshake; false after the limit.
  bool waitOpen(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection i has received n frames; false after the limit.
  bool waitFrames(std::size_t i, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection i has received n pongs.
  bool waitPongs(std::size_t i, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until connection i has ended; false after the limit.
  bool waitClosed(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends a message on connection i (text, or binary when binary is true).
  bool send(std::size_t i, const std::string& message, bool binary = false);
  bool ping(std::size_t i);
  // Stops reading connection i after at most one more frame, so that the
  // peer's writes back up.
  bool pauseReading(std::size_t i);
  // Closes connection i: with a close frame (code 1000), or abruptly.
  bool close(std::size_t i, bool withCloseFrame);

 private:
  void serve(void* req, void* socket, std::uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::function<void(std::string_view)> sink_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<WsPeer>> live_;  // null until the handshake is done and once ended
  ServeTracker tracker_{mu_, cv_};
};

}  // namespace tl::sim
