// The bus's WebSocket client (RFC 6455): WebSocket, one connection, and
// dial, which makes one over the HTTP layer's dial (the proxy rules, TLS
// with resumed sessions) and its Link.
//
// Every frame the client sends, data or control, leaves by one path in the
// order it was made: once a close frame has been made, no data frame
// follows it. A connection belongs to the loop it was dialled on; one read
// and one run of writes may be under way at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
#include "bus/frames.h"
#include "bus/write_watchdog.h"
#include "http/link.h"
#include "http/tls.h"

namespace tl::bus::ws {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest inbound message: a larger one fails the read with "message
// over 64 MiB" (and the connection with it).
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

class WebSocket final : private http::Link::Owner {
 public:
  // Serves an upgraded link.
  explicit WebSocket(std::unique_ptr<http::Link> link);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message (text or binary). With a deadline, a read still under
  // way when it passes fails with "i/o timeout" (ErrorKind::DeadlineExceeded)
  // and closes the connection. The peer's close frame fails it with
  // "websocket: close CODE[: REASON]", after the close is answered.
  [[nodiscard]] Task<Result<std::string>> read(std::optional<Clock::time_point> deadline = std::nullopt);
  // Writes one text message, failing with "i/o timeout" (and closing the
  // connection) when the timeout passes first.
  [[nodiscard]] Task<Result<void>> write(std::string_view text, std::optional<Clock::duration> timeout = std::nullopt);
  // Writes text messages back to back, in order, in one write of the socket
  // as far as it takes them; a run that makes no progress for eachTimeout
  // fails with "i/o timeout" and closes the connection. written tells how
  // many the socket took whole. Once a close frame has been made, a run
  // waits for the connection's end: its frames belong to the next one.
  [[nodiscard]] Task<Result<void>> writeAll(std::span<const std::string> texts, std::size_t& written,
                                            std::optional<Clock::duration> eachTimeout = std::nullopt);
  // The closing handshake: sends a close frame ("going away") after what
  // was written, lets a read under way take the bus's reply, and closes the
  // network connection once the peer has answered, or at the deadline.
  Task<void> closeGracefully(Clock::time_point deadline);
  // Closes the network connection at once, without a close frame; pending
  // reads and writes fail. Safe any number of times (on the loop).
  void close();

  // Whether the TLS handshake resumed an earlier session.
  [[nodiscard]] bool resumed() const { return link_->resumed(); }

 private:
  void onReceived(std::string_view bytes) override;
  void onClosed(const Error& why) override;
  void onWritten() override { writable_.wake(); }

  // One control frame, unless a close frame went before it.
  void sendControl(detail::Opcode op, std::string_view payload);
  // Ends the connection: later reads and writes fail with closedError(),
  // those under way with why.
  void endWith(Error why);
  static Error closedError() { return Error("use of closed network connection"); }

  std::unique_ptr<http::Link> link_;
  detail::FrameReader reader_{kMaxMessage};
  detail::MaskKeys masks_;
  std::deque<std::string> messages_;  // read, not yet taken
  Wakeup readable_;  // a message came, or the connection ended
  Wakeup writable_;  // the socket took more, or the connection ended
  Wakeup ended_;     // the connection ended
  detail::WriteWatchdog watchdog_;
  std::optional<Error> endedWith_;
  bool ended() const { return endedWith_.has_value(); }
  bool closeSent_ = false;
  // A run of writes: its frames, where each ends, and where each ends in
  // the link's count of bytes sent.
  std::string run_;
  std::vector<std::size_t> runEnds_;
  std::vector<std::uint64_t> runSentAt_;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  Headers headers;  // extra upgrade headers
  std::chrono::milliseconds timeout{45000};  // the whole dial
};

// Dials and performs the upgrade on the running task's loop, bounded by the
// timeout and the context. A refused upgrade fails with
// ErrorKind::HttpStatus and the status code. Proxies come from HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY (or lower case); the connection goes through a
// CONNECT tunnel. tls holds the TLS sessions a later dial resumes (made on
// first need).
[[nodiscard]] Task<Result<std::unique_ptr<WebSocket>>> dial(const Ctx& ctx, const DialOptions& opts,
                                                            std::shared_ptr<http::TlsContext>& tls);
// The same with TLS sessions of its own.
[[nodiscard]] Task<Result<std::unique_ptr<WebSocket>>> dial(const Ctx& ctx, const DialOptions& opts);

// The proxy URL for a target, from the environment; empty for none.
// Loopback hosts and hosts matched by NO_PROXY are reached directly.
std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port);

}  // namespace tl::bus::ws
