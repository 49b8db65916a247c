// Internal to the WebSocket client: one connection over Boost.Beast, on the
// loop of the task that dials it. Included by ws_plain.cc and ws_tls.cc only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "loop.h"
#include "ws_dial.h"

namespace tl::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Turns %XX into the byte it stands for, so "a%3Ab" becomes "a:b"; a '%' with fewer than two
// characters after it is copied as it stands.
inline std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The string is sized for the padded result, then cut to the count encode returns: 5 input bytes
// give 8 characters.
inline std::string base64(std::string_view in) {
  std::string out(beast::detail::base64::encoded_size(in.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

inline bool isIpLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Next is the stream under the WebSocket layer: beast::tcp_stream, or an
// SSL stream over one. Setup holds what the TLS variant needs to build it.
template <class Next, class Setup>
class BeastConnection final : public Connection {
 public:
  using Ws = websocket::stream<Next>;

  // setup_ must stay declared ahead of ws_: members are built in that order, and ws_ is made from
  // setup_.makeNext.
  BeastConnection(const Executor& ex, Setup setup)
      : setup_(std::move(setup)), ws_(setup_.makeNext(ex)), resolver_(ex), readTimer_(ex), writeTimer_(ex) {}

  ~BeastConnection() override { closeIo(); }

  // Goes through lookup, connect, proxy tunnel if any, TLS if any, and the WebSocket upgrade, each
  // layer running over the one before it.
  Task<Result<void>> dial(const Ctx& ctx, const DialTarget& t) {
    t_ = t;
    auto ex = co_await net::this_coro::executor;
    // The dial's whole limit is a child context; its end, or the caller's,
    // closes the socket so that the step under way fails at once.
    Ctx limit = Context::withTimeout(ctx, t_.timeout, ex);
    CtxWatch watch(limit, ex, [this] { closeIo(); });
    // Once the limit has ended, a step's own error may only reflect the closed socket, so the
    // cause is reported instead: the caller's context error if that context ended, otherwise a
    // timeout.
    auto stepError = [&](const std::string& text) {
      if (limit->done()) return ctx->done() ? *ctx->err() : Error("i/o timeout");
      return Error(text);
    };

    // With a proxy, only the proxy's name is looked up here; the target's name travels in the
    // CONNECT request.
    bool viaProxy = !t_.proxyHost.empty();
    const std::string& host = viaProxy ? t_.proxyHost : t_.host;
    const std::string& port = viaProxy ? t_.proxyPort : t_.port;
    auto [ec, results] = co_await resolver_.async_resolve(host, port, net::as_tuple(net::use_awaitable));
    // The limit is tested beside ec because a step can complete without error just as the time
    // runs out.
    if (ec || limit->done()) {
      co_return Unexpected(stepError(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(ec.message()))));
    }
    auto& lowest = beast::get_lowest_layer(ws_);
    auto [ec2, ep] = co_await lowest.async_connect(results, net::as_tuple(net::use_awaitable));
    (void)ep;
    if (ec2 || limit->done()) {
      co_return Unexpected(stepError(fmt::format("dial tcp {}:{}: {}", host, port, lowerFirst(ec2.message()))));
    }
    // Lets small frames leave without waiting for earlier data to be acknowledged. With the ec2
    // overload a failure does not throw, and the dial goes on.
    lowest.socket().set_option(tcp::no_delay(true), ec2);

    if (viaProxy) {
      // An IPv6 host contains colons itself, so it is bracketed to keep it apart from the port.
      std::string authority =
          t_.host.find(':') != std::string::npos ? "[" + t_.host + "]:" + t_.port : t_.host + ":" + t_.port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!t_.proxyUserinfo.empty()) {
        req.set(http::field::proxy_authorization, "Basic " + base64(percentDecode(t_.proxyUserinfo)));
      }
      auto [ew, nw] = co_await http::async_write(lowest, req, net::as_tuple(net::use_awaitable));
      (void)nw;
      if (ew || limit->done()) co_return Unexpected(stepError("proxy: " + lowerFirst(ew.message())));
      http::response_parser<http::empty_body> res;
      // A successful CONNECT reply ends with its header; without this the parser could wait for a
      // body that does not come.
      res.skip(true);
      beast::flat_buffer buf;
      auto [er, nr] = co_await http::async_read(lowest, buf, res, net::as_tuple(net::use_awaitable));
      (void)nr;
      if (er || limit->done()) co_return Unexpected(stepError("proxy: " + lowerFirst(er.message())));
      auto status = res.get().result_int();
      if (status != 200) {
        co_return Unexpected(stepError(fmt::format("proxy: {} {}", status, std::string(res.get().reason()))));
      }
    }

    // Comes after the tunnel, so the handshake is with the target and not the proxy. The constexpr
    // test spares the plain variant from having prepare or clientRole.
    if constexpr (Setup::kTls) {
      setup_.prepare(ws_.next_layer(), t_.host);
      auto [eh] = co_await ws_.next_layer().async_handshake(Setup::clientRole(), net::as_tuple(net::use_awaitable));
      if (eh || limit->done()) co_return Unexpected(stepError("tls: " + lowerFirst(eh.message())));
    }

    ws_.read_message_max(0);  // no limit on inbound messages
    ws_.auto_fragment(false);
    Headers extra = t_.headers;
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      // Erased before the extras are applied, so a User-Agent among them survives. set replaces,
      // so of two extras with the same name the last wins.
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    websocket::response_type upgradeRes;
    auto [eu] = co_await ws_.async_handshake(upgradeRes, t_.hostHeader, t_.target, net::as_tuple(net::use_awaitable));
    if (eu) {
      // A refusal by the server keeps its HTTP status for the caller: a 401 gives
      // ErrorKind::HttpStatus with code 401. If the limit has ended, that is reported instead.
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

  // Allows one read at a time. A passed deadline closes the whole connection, not just this read,
  // so later reads and writes fail on closed_.
  Task<Result<std::string>> read(std::optional<Clock::time_point> deadline) override {
    if (closed_) co_return Unexpected(closedError());
    // Cancelling a timer does not recall a handler already queued, so each read takes a number and
    // raises it again when done. The first read takes 1 and leaves 2; its late handler, still
    // holding 1, returns without closing the connection.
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
    // async_read appends to the buffer, so without this the next message would begin with the text
    // of this one.
    readBuf_.consume(readBuf_.size());
    co_return s;
  }

  Task<Result<void>> write(std::string_view text, std::optional<Clock::duration> timeout) override {
    std::string one[1] = {std::string(text)};
    std::size_t written = 0;
    co_return co_await writeAll(one, written, timeout);
  }

  // One timer watches a whole run: when it fires it looks at when the
  // message in progress started, so it is set once per run rather than once
  // per message.
  Task<Result<void>> writeAll(std::span<const std::string> texts, std::size_t& written,
                              std::optional<Clock::duration> eachTimeout) override {
    written = 0;
    if (closed_) co_return Unexpected(closedError());
    if (texts.empty()) co_return Result<void>{};
    writeTimedOut_ = false;
    std::uint64_t gen = ++writeGen_;
    writeStarted_ = Clock::now();
    // With a 5 s timeout the timer first fires at 5 s. If the message then in progress started at
    // 4 s, it is set again for 9 s, and only a message still unfinished at its own due time closes
    // the connection.
    if (eachTimeout) armWriteTimer(gen, writeStarted_ + *eachTimeout, *eachTimeout);
    // A run of several messages leaves in as few packets as the kernel can
    // make of it: corked while it is written, uncorked (and so sent) after.
    bool corked = texts.size() > 1 && cork(true);
    ws_.text(true);
    Result<void> result;
    for (const std::string& t : texts) {
      writeStarted_ = Clock::now();
      auto [ec, n] = co_await ws_.async_write(net::buffer(t.data(), t.size()), net::as_tuple(net::use_awaitable));
      (void)n;
      if (ec) {
        // The rest of the run is not tried, so written is also the index of the text that failed.
        result = Unexpected(ioError(ec, writeTimedOut_));
        break;
      }
      ++written;
    }
    // After closeIo the socket has no descriptor left to set the option on.
    if (corked && !closed_) cork(false);
    ++writeGen_;
    if (eachTimeout) writeTimer_.cancel();
    co_return result;
  }

  void close() override { closeIo(); }

 private:
  // TCP_CORK makes the kernel hold back partial packets until it is cleared. False means the
  // option was refused, and the run is then written uncorked.
  bool cork(bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                        sizeof v) == 0;
  }

  void armWriteTimer(std::uint64_t gen, Clock::time_point at, Clock::duration timeout) {
    writeTimer_.expires_at(at);
    writeTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_), gen, timeout](beast::error_code ec) {
      if (ec || !alive.lock() || gen != writeGen_) return;
      Clock::time_point due = writeStarted_ + timeout;
      if (Clock::now() < due) return armWriteTimer(gen, due, timeout);  // a later message is in progress
      writeTimedOut_ = true;
      closeIo();
    });
  }

  static Error closedError() { return Error("use of closed network connection"); }

  // The timeout is tested first because the timer ends an operation by closing the socket, which
  // would otherwise read as a plain close. After that come the peer's close frame, our own close
  // and the end of the stream.
  Error ioError(beast::error_code ec, bool timedOut) {
    if (timedOut) return Error("i/o timeout", ErrorKind::DeadlineExceeded);
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      std::string why = r.reason.empty() ? "" : ": " + std::string(r.reason.data(), r.reason.size());
      return Error(fmt::format("websocket: close {}{}", static_cast<int>(r.code), why));
    }
    if (closed_ && (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)) return closedError();
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream) return Error("EOF");
    return Error(lowerFirst(ec.message()));
  }

  // The one way down for close, the destructor, both timers and an ended dial. closed_ is set
  // first, so repeated calls do nothing. Operations under way, a name lookup included, finish with
  // an error, and their coroutines then clean up after themselves.
  void closeIo() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    resolver_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  Setup setup_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  // Timer handlers hold a weak reference to this token: once the connection
  // is gone, a handler that was already queued does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  DialTarget t_;
  beast::flat_buffer readBuf_;
  std::uint64_t readGen_ = 0;
  std::uint64_t writeGen_ = 0;
  Clock::time_point writeStarted_;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  // A plain bool, and the counters above have no lock either, so calls must come from the loop the
  // connection runs on.
  bool closed_ = false;
};

// A context that has already ended fails before a socket is made. When the dial fails, c is
// destroyed here and its destructor closes whatever had been opened.
template <class Next, class Setup>
Task<Result<std::unique_ptr<Connection>>> dialWith(const Ctx& ctx, const DialTarget& t, Setup setup) {
  if (ctx->done()) co_return Unexpected(*ctx->err());
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_unique<BeastConnection<Next, Setup>>(ex, std::move(setup));
  if (auto r = co_await c->dial(ctx, t); !r) co_return Unexpected(r.error());
  co_return std::unique_ptr<Connection>(std::move(c));
}

}  // namespace tl::ws::detail
