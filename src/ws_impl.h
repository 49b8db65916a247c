// Internal to the WebSocket client: one connection over Boost.Beast, with
// its own I/O thread. Included by ws_plain.cc and ws_tls.cc only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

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

  explicit BeastConnection(Setup setup)
      : setup_(std::move(setup)),
        guard_(net::make_work_guard(ioc_)),
        ws_(setup_.makeNext(ioc_)),
        resolver_(ioc_),
        dialTimer_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConnection() override {
    close();
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> dial(const Ctx& ctx, const DialTarget& t) {
    t_ = t;
    std::promise<Result<void>> p;
    auto f = p.get_future();
    dialDone_ = &p;
    net::post(ioc_, [this] { startDial(); });
    auto reg = ctx->onDone([this, ctx] {
      auto why = ctx->err();
      net::post(ioc_, [this, why] { abortDial(why ? *why : Context::canceledError()); });
    });
    auto r = f.get();
    ctx->removeCallback(reg);
    // A cancellation that raced with success still ends the dial.
    if (r && ctx->done()) return Unexpected(*ctx->err());
    return r;
  }

  Result<std::string> read(std::optional<Clock::time_point> deadline) override {
    if (closed_) return Unexpected(closedError());
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    net::post(ioc_, [this, &p, deadline] {
      if (closedIo_) {
        p.set_value(Unexpected(closedError()));
        return;
      }
      std::uint64_t gen = ++readGen_;
      readTimedOut_ = false;
      if (deadline) {
        readTimer_.expires_at(*deadline);
        readTimer_.async_wait([this, gen](beast::error_code ec) {
          if (!ec && gen == readGen_) {
            readTimedOut_ = true;
            closeIo();
          }
        });
      }
      ws_.async_read(readBuf_, [this, &p](beast::error_code ec, std::size_t) {
        ++readGen_;
        readTimer_.cancel();
        if (ec) {
          p.set_value(Unexpected(ioError(ec, readTimedOut_)));
          return;
        }
        std::string s = beast::buffers_to_string(readBuf_.data());
        readBuf_.consume(readBuf_.size());
        p.set_value(std::move(s));
      });
    });
    return f.get();
  }

  Result<void> write(std::string_view text, std::optional<Clock::time_point> deadline) override {
    std::vector<std::string> one{std::string(text)};
    std::size_t written = 0;
    std::optional<Clock::duration> timeout;
    if (deadline) timeout = *deadline - Clock::now();
    return writeAll(one, written, timeout);
  }

  Result<void> writeAll(const std::vector<std::string>& texts, std::size_t& written,
                        std::optional<Clock::duration> eachTimeout) override {
    written = 0;
    if (closed_) return Unexpected(closedError());
    std::promise<Result<void>> p;
    auto f = p.get_future();
    net::post(ioc_, [this, &p, &texts, &written, eachTimeout] {
      if (closedIo_) {
        p.set_value(Unexpected(closedError()));
        return;
      }
      writeRun(texts, written, eachTimeout, [&p](Result<void> r) { p.set_value(std::move(r)); });
    });
    return f.get();
  }

  void startPump(Pump pump) override {
    net::post(ioc_, [this, pump = std::move(pump)]() mutable {
      pump_ = std::move(pump);
      pumpOn_ = true;
      drain();
    });
  }

  void wakePump() override {
    if (pumpIdle_.exchange(false)) net::post(ioc_, [this] { drain(); });
  }

  void stopPump() override { pumpStop_ = true; }

  void close() override {
    if (closed_.exchange(true)) return;
    net::post(ioc_, [this] { closeIo(); });
  }

 private:
  // Writes texts[written..] one after the other on the I/O thread, each
  // within the timeout, then calls done. One timer watches the whole run:
  // when it fires it looks at when the message in progress started, so it
  // is set once per run rather than once per message.
  template <class Done>
  void writeRun(const std::vector<std::string>& texts, std::size_t& written, std::optional<Clock::duration> eachTimeout,
                Done done) {
    writeTimedOut_ = false;
    ws_.text(true);
    writeFrom(texts, written, eachTimeout, std::move(done));
  }

  template <class Done>
  void writeFrom(const std::vector<std::string>& texts, std::size_t& written,
                 std::optional<Clock::duration> eachTimeout, Done done) {
    if (written == texts.size()) {
      ++writeGen_;
      writeTimer_.cancel();
      done(Result<void>{});
      return;
    }
    writeStarted_ = Clock::now();
    if (eachTimeout && written == 0) {
      std::uint64_t gen = ++writeGen_;
      armWriteTimer(gen, writeStarted_ + *eachTimeout, *eachTimeout);
    }
    const std::string& t = texts[written];
    ws_.async_write(net::buffer(t.data(), t.size()),
                    [this, &texts, &written, eachTimeout, done = std::move(done)](beast::error_code ec,
                                                                                  std::size_t) mutable {
                      if (ec) {
                        ++writeGen_;
                        writeTimer_.cancel();
                        done(Result<void>(Unexpected(ioError(ec, writeTimedOut_))));
                        return;
                      }
                      ++written;
                      writeFrom(texts, written, eachTimeout, std::move(done));
                    });
  }

  bool cork(bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                        sizeof v) == 0;
  }

  // The pump's loop, on the I/O thread: take a run, write it, again; when
  // there is nothing, go idle until wakePump.
  void drain() {
    if (!pumpOn_ || pumpBusy_) return;
    if (pumpStop_ || closedIo_) return;
    // Idle from before the look: a put from here on wakes the pump (when
    // next finds nothing, the queue arms its listener).
    pumpIdle_ = true;
    pumpRun_.clear();
    pump_.next(pumpRun_);
    if (pumpRun_.empty()) return;
    pumpIdle_ = false;
    pumpBusy_ = true;
    pumpWritten_ = 0;
    // A run of several messages leaves in as few packets as the kernel can
    // make of it: corked while it is written, uncorked (and so sent) after.
    bool corked = pumpRun_.size() > 1 && cork(true);
    writeRun(pumpRun_, pumpWritten_, pump_.eachTimeout, [this, corked](Result<void> r) {
      if (corked) cork(false);
      pumpBusy_ = false;
      if (!r) {
        pumpOn_ = false;
        std::vector<std::string> rest(std::make_move_iterator(pumpRun_.begin() + static_cast<std::ptrdiff_t>(pumpWritten_)),
                                      std::make_move_iterator(pumpRun_.end()));
        pump_.onFailure(r.error(), std::move(rest));
        return;
      }
      drain();
    });
  }

  void armWriteTimer(std::uint64_t gen, Clock::time_point at, Clock::duration timeout) {
    writeTimer_.expires_at(at);
    writeTimer_.async_wait([this, gen, timeout](beast::error_code ec) {
      if (ec || gen != writeGen_) return;
      Clock::time_point due = writeStarted_ + timeout;
      if (Clock::now() < due) return armWriteTimer(gen, due, timeout);  // a later message is in progress
      writeTimedOut_ = true;
      closeIo();
    });
  }

  static Error closedError() { return Error("use of closed network connection"); }

  Error ioError(beast::error_code ec, bool timedOut) {
    if (timedOut) return Error("i/o timeout");
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      std::string why = r.reason.empty() ? "" : ": " + std::string(r.reason.data(), r.reason.size());
      return Error(fmt::format("websocket: close {}{}", static_cast<int>(r.code), why));
    }
    if (closedIo_ && ec == net::error::operation_aborted) return closedError();
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream) return Error("EOF");
    return Error(lowerFirst(ec.message()));
  }

  void closeIo() {
    closedIo_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    resolver_.cancel();
    dialTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  // --- dialling, all on the I/O thread ---

  void finishDial(Result<void> r) {
    if (!dialDone_) return;
    dialTimer_.cancel();
    auto* p = dialDone_;
    dialDone_ = nullptr;
    if (!r) closeIo();
    p->set_value(std::move(r));
  }

  void abortDial(const Error& why) {
    if (!dialDone_) return;
    abortReason_ = why;
    closeIo();
  }

  // The error of a failed step: the abort reason when the dial was cut short.
  Error stepError(const std::string& text) { return abortReason_ ? *abortReason_ : Error(text); }

  void startDial() {
    dialTimer_.expires_after(t_.timeout);
    dialTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial(Error("i/o timeout"));
    });
    bool viaProxy = !t_.proxyHost.empty();
    const std::string& host = viaProxy ? t_.proxyHost : t_.host;
    const std::string& port = viaProxy ? t_.proxyPort : t_.port;
    resolver_.async_resolve(host, port, [this, host](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finishDial(Unexpected(stepError(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(ec.message())))));
      beast::get_lowest_layer(ws_).async_connect(results, [this](beast::error_code ec2, const tcp::endpoint& ep) {
        if (ec2) {
          std::string where = t_.proxyHost.empty() ? t_.host + ":" + t_.port : t_.proxyHost + ":" + t_.proxyPort;
          return finishDial(Unexpected(stepError(fmt::format("dial tcp {}: {}", where, lowerFirst(ec2.message())))));
        }
        (void)ep;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec2);
        if (!t_.proxyHost.empty()) return proxyConnect();
        secure();
      });
    });
  }

  void proxyConnect() {
    std::string authority = t_.host.find(':') != std::string::npos ? "[" + t_.host + "]:" + t_.port : t_.host + ":" + t_.port;
    proxyReq_ = {http::verb::connect, authority, 11};
    proxyReq_.set(http::field::host, authority);
    if (!t_.proxyUserinfo.empty()) {
      proxyReq_.set(http::field::proxy_authorization, "Basic " + base64(percentDecode(t_.proxyUserinfo)));
    }
    http::async_write(beast::get_lowest_layer(ws_), proxyReq_, [this](beast::error_code ec, std::size_t) {
      if (ec) return finishDial(Unexpected(stepError("proxy: " + lowerFirst(ec.message()))));
      proxyRes_.emplace();
      proxyRes_->skip(true);
      http::async_read(beast::get_lowest_layer(ws_), proxyBuf_, *proxyRes_, [this](beast::error_code ec2, std::size_t) {
        if (ec2) return finishDial(Unexpected(stepError("proxy: " + lowerFirst(ec2.message()))));
        auto status = proxyRes_->get().result_int();
        if (status != 200) {
          return finishDial(Unexpected(stepError(fmt::format("proxy: {} {}", status, std::string(proxyRes_->get().reason())))));
        }
        secure();
      });
    });
  }

  void secure() {
    if constexpr (Setup::kTls) {
      setup_.prepare(ws_.next_layer(), t_.host);
      ws_.next_layer().async_handshake(Setup::clientRole(), [this](beast::error_code ec) {
        if (ec) return finishDial(Unexpected(stepError("tls: " + lowerFirst(ec.message()))));
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.read_message_max(0);  // no limit on inbound messages
    ws_.auto_fragment(false);
    Headers extra = t_.headers;
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    ws_.async_handshake(upgradeRes_, t_.hostHeader, t_.target, [this](beast::error_code ec) {
      if (ec) {
        if (ec == websocket::error::upgrade_declined && !abortReason_) {
          int status = upgradeRes_.result_int();
          return finishDial(Unexpected(Error(
              fmt::format("websocket: bad handshake ({} {})", status, std::string(upgradeRes_.reason())),
              ErrorKind::HttpStatus, status)));
        }
        return finishDial(Unexpected(stepError("websocket: " + lowerFirst(ec.message()))));
      }
      finishDial({});
    });
  }

  Setup setup_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer dialTimer_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  std::thread thread_;

  DialTarget t_;
  std::promise<Result<void>>* dialDone_ = nullptr;
  std::optional<Error> abortReason_;
  http::request<http::empty_body> proxyReq_;
  std::optional<http::response_parser<http::empty_body>> proxyRes_;
  beast::flat_buffer proxyBuf_;
  websocket::response_type upgradeRes_;

  beast::flat_buffer readBuf_;
  std::uint64_t readGen_ = 0;
  std::uint64_t writeGen_ = 0;
  Clock::time_point writeStarted_;

  Pump pump_;
  bool pumpOn_ = false;    // I/O thread only
  bool pumpBusy_ = false;  // I/O thread only: a run is being written
  std::vector<std::string> pumpRun_;
  std::size_t pumpWritten_ = 0;
  std::atomic<bool> pumpIdle_{false};
  std::atomic<bool> pumpStop_{false};
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closedIo_ = false;
  std::atomic<bool> closed_{false};
};

template <class Next, class Setup>
Result<std::unique_ptr<Connection>> dialWith(const Ctx& ctx, const DialTarget& t, Setup setup) {
  if (ctx->done()) return Unexpected(*ctx->err());
  auto c = std::make_unique<BeastConnection<Next, Setup>>(std::move(setup));
  if (auto r = c->dial(ctx, t); !r) return Unexpected(r.error());
  return std::unique_ptr<Connection>(std::move(c));
}

}  // namespace tl::ws::detail
