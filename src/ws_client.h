// The bus's WebSocket client. The library (Boost.Beast) stays behind this
// narrow interface; each connection runs its reads and writes on one I/O
// thread of its own, so the library serialises its pong and close replies
// with our frames.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "error.h"

namespace tl::ws {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  virtual ~Connection() = default;
  // The next message (text or binary), waiting until the deadline if one is given.
  virtual Result<std::string> read(std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Writes one text message, failing when the deadline passes first.
  virtual Result<void> write(std::string_view text, std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Writes text messages back to back, in order, each within its own
  // timeout when one is given; written tells how many went out whole.
  virtual Result<void> writeAll(const std::vector<std::string>& texts, std::size_t& written,
                                std::optional<Clock::duration> eachTimeout = std::nullopt) = 0;
  // A writer that runs on the connection's I/O thread. `next` fills the
  // texts to write next (leaving it empty means there is nothing now); each
  // text is one message, written within eachTimeout. When a write fails,
  // onFailure gets the error and the texts not written whole (that one and
  // the rest of its run), and the pump ends.
  struct Pump {
    std::function<void(std::vector<std::string>&)> next;
    std::function<void(const Error&, std::vector<std::string>)> onFailure;
    Clock::duration eachTimeout;
  };
  virtual void startPump(Pump pump) = 0;
  // Tells the pump more may be waiting: any thread, cheap while it is busy.
  virtual void wakePump() = 0;
  // Ends the pump: next is not called again.
  virtual void stopPump() = 0;

  // Closes the network connection at once, without a close frame. Safe from
  // any thread, any number of times; blocked reads and writes fail.
  virtual void close() = 0;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  Headers headers;  // extra upgrade headers
  std::chrono::milliseconds timeout{45000};  // the whole dial
};

// Dials and performs the upgrade, bounded by the timeout and the context.
// A refused upgrade fails with ErrorKind::HttpStatus and the status code.
// Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or lower case).
Result<std::unique_ptr<Connection>> dial(const Ctx& ctx, const DialOptions& opts);

// The proxy URL for a target, from the environment; empty for none.
// Loopback hosts and hosts matched by NO_PROXY are reached directly.
std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port);

}  // namespace tl::ws
