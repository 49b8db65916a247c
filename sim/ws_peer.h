// The server side of one WebSocket connection of the simulator's buses
// (FakeBus, SimBus), on a socket that an HttpServer hands over with an
// upgrade request.
//
// Each connection has an I/O context of its own, run by the thread that
// serves it (the HttpServer's connection thread): that thread calls adopt,
// then refuse or accept, then write and run, in this order; run returns when
// the connection has ended. Everything the connection does (reading,
// writing, the callbacks of Options and run) happens on that thread. Other
// threads reach the connection through send, ping, close and pauseReading,
// which post their work to its I/O context.
//
// The WebSocket stream lives in ws_peer.cc, the one place that compiles it.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "sim/http_server_beast.h"

namespace tl::sim {

using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  struct Options {
    // A message to write while this many wait is not queued: onOverflow is
    // called and the connection closed abruptly.
    std::size_t maxOutbox = std::numeric_limits<std::size_t>::max();
    std::function<void()> onOverflow;
    // Called for each pong received.
    std::function<void()> onPong;
    // Adds to the response that accepts the upgrade.
    std::function<void(BeastResponse&)> decorate;
  };
  using FrameHandler = std::function<void(std::string frame)>;

  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // ---- On the serving thread

  // Takes a descriptor of its own for the socket fd, on this connection's
  // I/O context; false when that fails. The server's stop shuts the socket
  // down under both.
  bool adopt(int fd);
  // The descriptor taken by adopt.
  int fd() const;
  // Answers the upgrade request with res instead of accepting it (blocks).
  void refuse(BeastResponse& res);
  // Accepts the upgrade (blocks); false when that fails. Messages may be
  // any size.
  bool accept(BeastRequest& req);
  // Queues a message (text, or binary when binary is true); before run, or
  // inside it on the connection's thread. Dropped once the connection ended.
  void write(std::string message, bool binary = false);
  // Closes the socket at once; before run, or inside it on the
  // connection's thread.
  void closeAbruptly();
  // The code of the client's close frame once it came; 0 before or without.
  int closeCode() const;
  // Serves the connection until it ends: each message received goes to
  // onFrame, and reading goes on unless pauseReading was called. Then calls
  // forget, after which nobody may post to this connection any more, and
  // runs what was posted before.
  void run(FrameHandler onFrame, const std::function<void()>& forget);

  // ---- From any thread, while the connection runs

  // Queues a message as write does.
  void send(std::string message, bool binary = false);
  // The same, for a message shared by many connections.
  void send(std::shared_ptr<const std::string> message, bool binary = false);
  // Sends a ping with this payload (at most 125 bytes).
  void ping(std::string payload);
  // Closes the connection: with a close frame (code 1000), after what is
  // queued and reading on until the client's close frame, or abruptly.
  void close(bool withCloseFrame);
  // Stops reading after at most one more message, so that the client's
  // writes back up; the connection stays open.
  void pauseReading();

 private:
  struct Io;  // the I/O context, the stream and the outbox, in ws_peer.cc

  void writeNext();
  void readNext();
  void sendCloseFrame();

  const Options options_;
  const std::unique_ptr<Io> io_;
  FrameHandler onFrame_;
};

}  // namespace tl::sim
