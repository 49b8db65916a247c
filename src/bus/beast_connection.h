// Internal to the WebSocket client: BeastConnection, one connection over
// Boost.Beast (the dial with its proxy tunnel, TLS and WebSocket
// handshakes, reads with a deadline, runs of writes with their watchdog),
// and dialWith, which makes one. Next is the stream under the WebSocket
// layer (and the coalescer); ws_plain.cc and ws_tls.cc each instantiate
// this for their one stream type, and only they include it. A connection
// belongs to the loop it was dialled on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/loop.h"
#include "bus/coalescer.h"
#include "bus/dial_target.h"
#include "bus/proxy_tunnel.h"
#include "bus/write_watchdog.h"

namespace tl::bus::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The read buffer's room kept between messages.
inline constexpr std::size_t kKeptReadBuffer = 1 << 20;

// Next is the stream under the WebSocket layer: beast::tcp_stream, or an
// SSL stream over one. Setup holds what the TLS variant needs to build it.
template <class Next, class Setup>
class BeastConnection final : public Connection {
 public:
  using Ws = websocket::stream<Coalescer<Next>>;

  BeastConnection(const Executor& ex, Setup setup)
      : setup_(std::move(setup)),
        ws_(setup_.makeNext(ex)),
        resolver_(ex),
        readTimer_(ex),
        flushed_(ex),
        watchdog_(
            ex, [this] { return ws_.next_layer().written(); },
            [this] {
              writeTimedOut_ = true;
              closeIo();
            }) {
    ws_.next_layer().setFlushListener(&flushed_);
  }

  ~BeastConnection() override { closeIo(); }

  Task<Result<void>> dial(const Ctx& ctx, const DialTarget& t) {
    t_ = t;
    auto ex = co_await net::this_coro::executor;
    // The dial's whole limit is a child context; its end, or the caller's,
    // closes the socket so that the step under way fails at once.
    Ctx limit = Context::withTimeout(ctx, t_.timeout, ex);
    CtxWatch watch(limit, ex, [this] { closeIo(); });
    auto stepError = [&](const std::string& text) {
      if (limit->done()) return ctx->done() ? *ctx->err() : Error("i/o timeout");
      return Error(text);
    };

    bool viaProxy = !t_.proxyHost.empty();
    const std::string& host = viaProxy ? t_.proxyHost : t_.host;
    const std::string& port = viaProxy ? t_.proxyPort : t_.port;
    auto [ec, results] = co_await resolver_.async_resolve(host, port, net::as_tuple(net::use_awaitable));
    if (ec || limit->done()) {
      co_return Unexpected(stepError(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(ec.message()))));
    }
    auto& lowest = beast::get_lowest_layer(ws_);
    auto [ec2, ep] = co_await lowest.async_connect(results, net::as_tuple(net::use_awaitable));
    (void)ep;
    if (ec2 || limit->done()) {
      co_return Unexpected(stepError(fmt::format("dial tcp {}:{}: {}", host, port, lowerFirst(ec2.message()))));
    }
    lowest.socket().set_option(tcp::no_delay(true), ec2);
    lowest.socket().set_option(net::socket_base::keep_alive(true), ec2);  // a peer that vanished is found out

    if (viaProxy) {
      if (auto r = co_await openProxyTunnel(lowest, t_, limit); !r) co_return Unexpected(stepError(r.error().text()));
    }

    if constexpr (Setup::kTls) {
      auto& tls = ws_.next_layer().next_layer();
      setup_.prepare(tls, t_.host);
      auto [eh] = co_await tls.async_handshake(Setup::clientRole(), net::as_tuple(net::use_awaitable));
      if (eh || limit->done()) co_return Unexpected(stepError("tls: " + lowerFirst(eh.message())));
    }

    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    Headers extra = t_.headers;
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    websocket::response_type upgradeRes;
    auto [eu] = co_await ws_.async_handshake(upgradeRes, t_.hostHeader, t_.target, net::as_tuple(net::use_awaitable));
    if (eu) {
      if (eu == websocket::error::upgrade_declined && !limit->done()) {
        int status = upgradeRes.result_int();
        co_return Unexpected(Error(fmt::format("websocket: bad handshake ({} {})", status, std::string(upgradeRes.reason())),
                                   ErrorKind::HttpStatus, status));
      }
      co_return Unexpected(stepError("websocket: " + lowerFirst(eu.message())));
    }
    // A cancellation that raced with success still ends the dial.
    if (limit->done()) co_return Unexpected(stepError("websocket: dial abandoned"));
    co_return Result<void>{};
  }

  Task<Result<std::string>> read(std::optional<Clock::time_point> deadline) override {
    if (closed_) co_return Unexpected(closedError());
    std::uint64_t gen = ++readGen_;
    readTimedOut_ = false;
    if (deadline) {
      readTimer_.expires_at(*deadline);
      readTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_), gen](beast::error_code ec) {
        if (ec || !alive.lock() || gen != readGen_) return;
        readTimedOut_ = true;
        closeIo();
      });
    }
    auto [ec, n] = co_await ws_.async_read(readBuf_, net::as_tuple(net::use_awaitable));
    (void)n;
    ++readGen_;
    if (deadline) readTimer_.cancel();
    if (ec) co_return Unexpected(ioError(ec, readTimedOut_));
    std::string s = beast::buffers_to_string(readBuf_.data());
    readBuf_.consume(readBuf_.size());
    // A large message does not keep its room for the connection's life.
    if (readBuf_.capacity() > kKeptReadBuffer) readBuf_.shrink_to_fit();
    co_return s;
  }

  Task<Result<void>> write(std::string_view text, std::optional<Clock::duration> timeout) override {
    std::string one[1] = {std::string(text)};
    std::size_t written = 0;
    co_return co_await writeAll(one, written, timeout);
  }

  // The run's frames go into the outgoing buffer at once and leave together;
  // the task then waits until the socket has taken them. A run that makes
  // no progress for eachTimeout fails with "i/o timeout" and closes the
  // connection (noticed within a second more). When a run fails, written
  // counts the messages that the socket took whole. Once a close frame has
  // been written, a run that did not go out whole waits for the connection's
  // end: its frames belong to the next connection.
  Task<Result<void>> writeAll(std::span<const std::string> texts, std::size_t& written,
                              std::optional<Clock::duration> eachTimeout) override {
    written = 0;
    if (closed_) co_return Unexpected(closedError());
    if (texts.empty()) co_return Result<void>{};
    auto& out = ws_.next_layer();
    ends_.clear();
    if (!out.closing()) {
      for (const std::string& t : texts) {
        out.appendTextFrame(t);
        ends_.push_back(out.appended());
      }
    }
    auto allOut = [&] { return !ends_.empty() && out.wentOut(ends_.back()); };
    writeTimedOut_ = false;
    if (eachTimeout) watchdog_.start(*eachTimeout);
    while (!allOut() && !closed_ && !(out.failed() && !out.closing())) co_await flushed_.wait();
    watchdog_.finish();
    for (std::uint64_t end : ends_) {
      if (!out.wentOut(end)) break;
      ++written;
    }
    if (written == texts.size()) co_return Result<void>{};
    beast::error_code ec = out.failed() ? out.failed() : net::error::operation_aborted;
    co_return Unexpected(ioError(ec, writeTimedOut_));
  }

  Task<void> closeGracefully(Clock::time_point deadline) override {
    if (closed_) co_return;
    auto ex = co_await net::this_coro::executor;
    net::steady_timer limit(ex);
    limit.expires_at(deadline);
    limit.async_wait([this, alive = std::weak_ptr<int>(alive_)](beast::error_code ec) {
      if (ec || !alive.lock()) return;
      closeIo();
    });
    // The library sends the frame after what is being written, then waits
    // for the peer's close frame (through the read under way, if any) and
    // shuts the transport down.
    auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, net::as_tuple(net::use_awaitable));
    (void)ec;
    limit.cancel();
    closeIo();
  }

  void close() override { closeIo(); }

 private:
  static Error closedError() { return Error("use of closed network connection"); }

  Error ioError(beast::error_code ec, bool timedOut) {
    if (timedOut) return Error("i/o timeout", ErrorKind::DeadlineExceeded);
    if (ec == websocket::error::message_too_big) return Error(fmt::format("message over {} MiB", kMaxMessage >> 20));
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      std::string why = r.reason.empty() ? "" : ": " + std::string(r.reason.data(), r.reason.size());
      return Error(fmt::format("websocket: close {}{}", static_cast<int>(r.code), why));
    }
    if (closed_ && (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)) return closedError();
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream) return Error("EOF");
    return Error(lowerFirst(ec.message()));
  }

  void closeIo() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    resolver_.cancel();
    readTimer_.cancel();
    watchdog_.cancel();
    flushed_.wake();
  }

  Setup setup_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer readTimer_;
  Wakeup flushed_;  // a write of the outgoing buffer completed
  WriteWatchdog watchdog_;  // the run being written
  // The read timer's handler holds a weak reference to this token: once the
  // connection is gone, a handler that was already queued does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  DialTarget t_;
  beast::flat_buffer readBuf_;
  std::uint64_t readGen_ = 0;
  std::vector<std::uint64_t> ends_;  // where each message of the run ends in the outgoing bytes
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
};

template <class Next, class Setup>
Task<Result<std::unique_ptr<Connection>>> dialWith(const Ctx& ctx, const DialTarget& t, Setup setup) {
  if (ctx->done()) co_return Unexpected(*ctx->err());
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_unique<BeastConnection<Next, Setup>>(ex, std::move(setup));
  if (auto r = co_await c->dial(ctx, t); !r) co_return Unexpected(r.error());
  co_return std::unique_ptr<Connection>(std::move(c));
}

}  // namespace tl::bus::ws::detail
