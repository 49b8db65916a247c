// Internal to the WebSocket client: one connection over Boost.Beast, on the
// loop of the task that dials it. Included by ws_plain.cc and ws_tls.cc only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/loop.h"
#include "bus/dial_target.h"

namespace tl::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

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

// The layer under the WebSocket stream that every write goes through: the
// library's own frames (pongs, the close reply) and the service's data
// frames are appended to one buffer, which is written out at the end of the
// loop pass in one system call (or as few as the socket takes). A pass that
// produces many messages thus costs one write, not one per message. Reads
// pass straight through.
//
// Once the library writes a close frame (its reply to the peer's, or its
// own), no data frame goes out any more: those not yet handed to the socket
// are dropped, a write under way stops at the end of the frame it is in, and
// nothing more is appended (closing()). A data frame went out whole only when
// wentOut(its end): the others are the caller's to send again elsewhere.
template <class Next>
class Coalescer {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class Arg>
  explicit Coalescer(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes the whole buffer sequence into the outgoing buffer and completes
  // (from the loop, not in this call) as if it had been written.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            n = net::buffer_size(b);
            // The library writes whole frames: the first byte tells a close.
            unsigned char first = 0;
            net::buffer_copy(net::buffer(&first, 1), b);
            if (n > 0 && (first & 0x0F) == 0x8) cutData();
            std::size_t at = out_.size();
            out_.resize(at + n);
            net::buffer_copy(net::buffer(out_.data() + at, n), b);
            appended_ += n;
            ends_.push_back(appended_);
            scheduleFlush();
          }
          auto ex = net::get_associated_executor(handler, get_executor());
          net::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  // Appends one masked text frame (a client's frame) holding the message;
  // not once closing().
  void appendTextFrame(std::string_view text) {
    unsigned char head[14];
    std::size_t h = 0;
    head[h++] = 0x81;  // FIN, text
    std::uint64_t len = text.size();
    if (len < 126) {
      head[h++] = static_cast<unsigned char>(0x80 | len);
    } else if (len <= 0xFFFF) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<unsigned char>(len >> 8);
      head[h++] = static_cast<unsigned char>(len);
    } else {
      head[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(len >> (8 * i));
    }
    std::uint32_t key = nextMask();
    std::memcpy(head + h, &key, 4);
    h += 4;
    std::size_t at = out_.size();
    out_.resize(at + h + text.size());
    char* dst = out_.data() + at;
    std::memcpy(dst, head, h);
    dst += h;
    // The payload XORed with the key, eight bytes at a time.
    std::uint64_t key8 = (static_cast<std::uint64_t>(key) << 32) | key;
    std::size_t i = 0;
    const char* src = text.data();
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + i, 8);
      v ^= key8;
      std::memcpy(dst + i, &v, 8);
    }
    const auto* k = reinterpret_cast<const unsigned char*>(&key);
    for (; i < text.size(); ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(k[i % 4]));
    appended_ += h + text.size();
    ends_.push_back(appended_);
    scheduleFlush();
  }

  // Bytes appended and bytes the socket has taken since the connection began.
  std::uint64_t appended() const { return appended_; }
  std::uint64_t written() const { return written_; }
  // Whether a close frame was written: no data frame goes out from then on.
  bool closing() const { return closing_; }
  // Whether the frame that ends at this count of appended bytes went out
  // whole (before the close frame, when there is one).
  bool wentOut(std::uint64_t end) const { return end <= written_ && end <= cutAt_; }
  const beast::error_code& failed() const { return failed_; }
  // Woken whenever a write completes (or fails).
  void setFlushListener(Wakeup* w) { flushed_ = w; }

 private:
  std::uint32_t nextMask() {
    // xorshift64*: masking keys need only be hard to predict for the peer's
    // intermediaries, not secret.
    mask_ ^= mask_ >> 12;
    mask_ ^= mask_ << 25;
    mask_ ^= mask_ >> 27;
    return static_cast<std::uint32_t>((mask_ * 0x2545F4914F6CDD1DULL) >> 32);
  }

  // The library is about to write a close frame: what has not gone to the
  // socket is dropped, and a write under way ends with the frame it is in
  // once the socket has taken what it was handed (trimSending).
  void cutData() {
    if (closing_) return;
    closing_ = true;
    out_.clear();
    cutAt_ = writing_ ? written_ - sendingAt_ + sending_.size() : written_;
  }

  // Between two writes of the socket, once closing: the bytes being written
  // end at the first frame end the socket has not passed, so that the
  // frame under way goes out whole and the later ones not at all.
  void trimSending() {
    const std::uint64_t base = written_ - sendingAt_;
    if (base >= cutAt_) return;  // the close frame and after: the library's own
    while (endsHead_ < ends_.size() && ends_[endsHead_] < written_) ++endsHead_;
    std::uint64_t keep = endsHead_ < ends_.size() ? std::min(ends_[endsHead_], cutAt_) : cutAt_;
    if (keep < base + sending_.size()) {
      sending_.resize(keep - base);
      cutAt_ = keep;
    }
  }

  // Forgets the ends of frames the socket has passed.
  void pruneEnds() {
    while (endsHead_ < ends_.size() && ends_[endsHead_] <= written_) ++endsHead_;
    if (endsHead_ == ends_.size()) {
      ends_.clear();
      endsHead_ = 0;
    } else if (endsHead_ > 4096 && endsHead_ * 2 > ends_.size()) {
      ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(endsHead_));
      endsHead_ = 0;
    }
  }

  void scheduleFlush() {
    if (flushScheduled_ || writing_) return;
    flushScheduled_ = true;
    net::post(next_.get_executor(), [this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.lock()) return;
      flushScheduled_ = false;
      flush();
    });
  }

  void flush() {
    if (writing_ || out_.empty()) return;
    if (failed_) {
      out_.clear();
      return;
    }
    writing_ = true;
    sending_.swap(out_);
    out_.clear();
    sendingAt_ = 0;
    writeSome();
  }

  // Hands the rest of sending_ to the socket, counting what each write
  // took, so that a slow reader is seen making progress through a large
  // buffer.
  void writeSome() {
    next_.async_write_some(net::buffer(sending_.data() + sendingAt_, sending_.size() - sendingAt_),
                           [this, alive = std::weak_ptr<int>(alive_)](beast::error_code ec, std::size_t n) {
                             if (!alive.lock()) return;
                             written_ += n;
                             sendingAt_ += n;
                             if (ec && !failed_) failed_ = ec;
                             if (closing_) trimSending();
                             if (!closing_) pruneEnds();
                             if (!failed_ && sendingAt_ < sending_.size()) {
                               if (flushed_) flushed_->wake();
                               return writeSome();
                             }
                             writing_ = false;
                             sending_.clear();
                             if (flushed_) flushed_->wake();
                             if (!failed_ && !out_.empty()) flush();
                           });
  }

  Next next_;
  std::vector<char> out_;      // appended, not yet handed to the socket
  std::vector<char> sending_;  // being written
  std::size_t sendingAt_ = 0;  // how much of it the socket has taken
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  // Where every frame appended ends, from endsHead_ on those the socket has
  // not passed yet.
  std::vector<std::uint64_t> ends_;
  std::size_t endsHead_ = 0;
  bool closing_ = false;
  // Past this count of bytes no data frame goes out (once closing_).
  std::uint64_t cutAt_ = std::numeric_limits<std::uint64_t>::max();
  bool writing_ = false;
  bool flushScheduled_ = false;
  beast::error_code failed_;
  Wakeup* flushed_ = nullptr;
  std::uint64_t mask_ = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32) | 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The WebSocket layer's closing handshake goes to the layer below.
template <class Next>
void teardown(beast::role_type role, Coalescer<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Coalescer<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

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
        writeTimer_(ex),
        flushed_(ex) {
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
      std::string authority =
          t_.host.find(':') != std::string::npos ? "[" + t_.host + "]:" + t_.port : t_.host + ":" + t_.port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!t_.proxyCredentials.empty()) {
        req.set(http::field::proxy_authorization, "Basic " + base64(t_.proxyCredentials));
      }
      auto [ew, nw] = co_await http::async_write(lowest, req, net::as_tuple(net::use_awaitable));
      (void)nw;
      if (ew || limit->done()) co_return Unexpected(stepError("proxy: " + lowerFirst(ew.message())));
      http::response_parser<http::empty_body> res;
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
    if (eachTimeout) {
      runTimeout_ = *eachTimeout;
      runActive_ = true;
      progressAt_ = Clock::now();
      progressSeen_ = out.written();
      if (!watchdogArmed_) armWatchdog();
    }
    while (!allOut() && !closed_ && !(out.failed() && !out.closing())) co_await flushed_.wait();
    runActive_ = false;
    for (std::uint64_t end : ends_) {
      if (!out.wentOut(end)) break;
      ++written;
    }
    if (written == texts.size()) co_return Result<void>{};
    beast::error_code ec = out.failed() ? out.failed() : net::error::operation_aborted;
    co_return Unexpected(ioError(ec, writeTimedOut_));
  }

  void close() override { closeIo(); }

 private:
  // Looks at the run being written once a second, for as long as runs keep
  // coming: a run whose bytes made no progress for its timeout has timed
  // out. Kept running rather than set and cancelled for every run, so a
  // busy writer does not touch the loop's timers for each of its runs.
  void armWatchdog() {
    watchdogArmed_ = true;
    writeTimer_.expires_after(std::min<Clock::duration>(runTimeout_, std::chrono::seconds(1)));
    writeTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](beast::error_code ec) {
      if (ec || !alive.lock()) return;
      watchdogArmed_ = false;
      if (!runActive_ || closed_) return;
      std::uint64_t written = ws_.next_layer().written();
      auto now = Clock::now();
      if (written > progressSeen_) {
        progressSeen_ = written;
        progressAt_ = now;
      }
      if (now - progressAt_ >= runTimeout_) {
        writeTimedOut_ = true;
        closeIo();
        return;
      }
      armWatchdog();
    });
  }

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
    writeTimer_.cancel();
    flushed_.wake();
  }

  Setup setup_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  Wakeup flushed_;  // a write of the outgoing buffer completed
  // Timer handlers hold a weak reference to this token: once the connection
  // is gone, a handler that was already queued does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  DialTarget t_;
  beast::flat_buffer readBuf_;
  std::uint64_t readGen_ = 0;
  // The run being written, as the watchdog sees it.
  bool runActive_ = false;
  bool watchdogArmed_ = false;
  Clock::duration runTimeout_{};
  Clock::time_point progressAt_;
  std::uint64_t progressSeen_ = 0;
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

}  // namespace tl::ws::detail
