// The bus's WebSocket client: Connection, one connection, and dial, which
// makes one. The library (Boost.Beast) stays behind this narrow interface.
// A connection belongs to the loop it was dialled on: its reads and writes
// are tasks there, and the library serialises its pong and close replies
// with our frames. One read and one run of writes may be under way at the
// same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"

namespace tl::bus::ws {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest inbound message: a larger one fails the read with "message
// over 64 MiB" (and the connection with it).
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

class Connection {
 public:
  virtual ~Connection() = default;
  // The next message (text or binary). With a deadline, a read still under
  // way when it passes fails with "i/o timeout" (ErrorKind::DeadlineExceeded)
  // and closes the connection.
  virtual Task<Result<std::string>> read(std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Writes one text message, failing with "i/o timeout" (and closing the
  // connection) when the timeout passes first.
  virtual Task<Result<void>> write(std::string_view text, std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // Writes text messages back to back, in order, each within its own
  // timeout when one is given; a run of several leaves in as few packets as
  // the kernel can make of it. written tells how many went out whole.
  virtual Task<Result<void>> writeAll(std::span<const std::string> texts, std::size_t& written,
                                      std::optional<Clock::duration> eachTimeout = std::nullopt) = 0;
  // The closing handshake: sends a close frame ("going away"), lets a read
  // under way take the bus's reply, and closes the network connection once
  // the peer has answered, or at the deadline. Frames written before it
  // reach the peer ahead of the close frame.
  virtual Task<void> closeGracefully(Clock::time_point deadline) = 0;
  // Closes the network connection at once, without a close frame; pending
  // reads and writes fail. Safe any number of times (on the loop).
  virtual void close() = 0;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  Headers headers;  // extra upgrade headers
  std::chrono::milliseconds timeout{45000};  // the whole dial
};

// Dials and performs the upgrade on the running task's loop, bounded by the
// timeout and the context. A refused upgrade fails with
// ErrorKind::HttpStatus and the status code. Proxies come from HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY (or lower case).
Task<Result<std::unique_ptr<Connection>>> dial(const Ctx& ctx, const DialOptions& opts);

// The proxy URL for a target, from the environment; empty for none.
// Loopback hosts and hosts matched by NO_PROXY are reached directly.
std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port);

}  // namespace tl::bus::ws
