#include "http/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.h"

namespace tl::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Plain text out of TLS: taken by the owner before the next record is
// decrypted, so one buffer serves every link.
char* plainBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[Link::kReadBuffer]);
  return buf.get();
}

}  // namespace

Link::Link(const Executor& ex) : executor_(ex), socket_(ex), buffer_(new char[kReadBuffer]) {}

Link::~Link() {
  *alive_ = false;
  close();
}

void Link::close() {
  if (socket_.is_open()) {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  if (ssl_) {
    SSL_free(ssl_);  // and its memory buffers with it
    ssl_ = nullptr;
    in_ = out_ = nullptr;
  }
  queued_.clear();
}

Error Link::readError(const boost::system::error_code& ec) const {
  if (ec == net::error::eof) return Error("EOF", ErrorKind::EndOfInput);
  return Error("read: " + lowerFirst(ec.message()));
}

// ---- Dialling

Task<Result<void>> Link::connect(const Ctx& ctx, const tcp::endpoint& to) {
  boost::system::error_code ec;
  socket_.open(to.protocol(), ec);
  if (ec) co_return Unexpected(Error("socket: " + lowerFirst(ec.message())));
  socket_.set_option(tcp::no_delay(true), ec);
  // A peer that vanished is found out: probes after a minute of silence.
  socket_.set_option(net::socket_base::keep_alive(true), ec);
  int idle = 60;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  socket_.non_blocking(true, ec);
  CtxWatch watch(ctx, executor_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  auto [cec] = co_await socket_.async_connect(to, net::as_tuple(net::use_awaitable));
  if (ctx->done()) co_return Unexpected(*ctx->err());
  if (cec) co_return Unexpected(Error("connect: " + lowerFirst(cec.message())));
  co_return Result<void>{};
}

Task<Result<void>> Link::sendAll(const Ctx& ctx, std::string_view bytes) {
  CtxWatch watch(ctx, executor_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(bytes.data(), bytes.size()),
                                           net::as_tuple(net::use_awaitable));
  (void)n;
  if (ctx->done()) co_return Unexpected(*ctx->err());
  if (ec) co_return Unexpected(Error("write: " + lowerFirst(ec.message())));
  co_return Result<void>{};
}

Task<Result<std::string>> Link::readHead(const Ctx& ctx, std::size_t maxBytes) {
  CtxWatch watch(ctx, executor_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  std::string head;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buffer_.get(), kReadBuffer),
                                                    net::as_tuple(net::use_awaitable));
    if (ctx->done()) co_return Unexpected(*ctx->err());
    if (ec) co_return Unexpected(readError(ec));
    head.append(buffer_.get(), n);
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      held_ = head.substr(end + 4);
      head.resize(end + 4);
      co_return head;
    }
    if (head.size() > maxBytes) co_return Unexpected(Error("answer head too large"));
  }
}

Task<Result<void>> Link::handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls) {
  ssl_ = ssl;
  tlsContext_ = std::move(tls);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);  // an empty buffer means "more to come"
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_connect_state(ssl_);
  if (!held_.empty()) {
    BIO_write(in_, held_.data(), static_cast<int>(held_.size()));
    held_.clear();
  }
  CtxWatch watch(ctx, executor_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    std::string toSend;
    char chunk[4096];
    for (int n; (n = BIO_read(out_, chunk, sizeof chunk)) > 0;) toSend.append(chunk, static_cast<std::size_t>(n));
    if (!toSend.empty()) {
      auto [wec, wn] = co_await net::async_write(socket_, net::buffer(toSend), net::as_tuple(net::use_awaitable));
      (void)wn;
      if (ctx->done()) co_return Unexpected(*ctx->err());
      if (wec) co_return Unexpected(Error("tls: " + lowerFirst(wec.message())));
    }
    if (r == 1) break;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      co_return Unexpected(Error("tls: " + TlsContext::handshakeError(ssl_, r)));
    }
    auto [rec, n] = co_await socket_.async_read_some(net::buffer(buffer_.get(), kReadBuffer),
                                                     net::as_tuple(net::use_awaitable));
    if (ctx->done()) co_return Unexpected(*ctx->err());
    if (rec == net::error::eof) co_return Unexpected(Error("tls: connection closed during the handshake"));
    if (rec) co_return Unexpected(Error("tls: " + lowerFirst(rec.message())));
    BIO_write(in_, buffer_.get(), static_cast<int>(n));
  }
  alpn_ = TlsContext::alpnOf(ssl_);
  resumed_ = SSL_session_reused(ssl_) == 1;
  co_return Result<void>{};
}

// ---- Serving

void Link::serve(Owner* owner) {
  owner_ = owner;
  // From the loop, not inside the owner's call: what came with a proxy's
  // answer or after the handshake first, then the socket.
  reading_ = false;
  setReading(true);
}

// Reads what the socket holds now, then waits for the reactor's word that
// more came. The loop's reactor wakes on an edge, so the wait is armed only
// after a read found the socket empty: a read shorter than the buffer, or
// one that would block. A pass that finds nothing is the exception, not the
// rule: one read per arrival.
void Link::startRead() {
  if (!reading_ || readPending_ || !socket_.is_open()) return;
  auto alive = alive_;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(net::buffer(buffer_.get(), kReadBuffer), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return closeWith(readError(ec));
    deliver(std::string_view(buffer_.get(), n));
    if (!*alive || !reading_ || !socket_.is_open()) return;
    if (n < kReadBuffer) break;
  }
  readPending_ = true;
  socket_.async_wait(tcp::socket::wait_read, [this, alive](const boost::system::error_code& ec) {
    if (!*alive) return;
    readPending_ = false;
    if (!socket_.is_open()) return;
    if (ec) return closeWith(readError(ec));
    if (reading_) startRead();
  });
}

void Link::deliver(std::string_view bytes) {
  if (!ssl_) return owner_->onReceived(bytes);
  BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  decrypt();
}

void Link::decrypt() {
  auto alive = alive_;
  char* plain = plainBuffer();
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, plain, static_cast<int>(kReadBuffer));
    if (n > 0) {
      owner_->onReceived(std::string_view(plain, static_cast<std::size_t>(n)));
      if (!*alive || !ssl_ || !reading_) return;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_ZERO_RETURN) return closeWith(Error("EOF", ErrorKind::EndOfInput));
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return closeWith(Error(std::string("tls: ") + (reason ? reason : "read failed")));
  }
  // What TLS has to say back (a key update, say).
  sendTlsOutput();
}

void Link::setReading(bool on) {
  if (reading_ == on) return;
  reading_ = on;
  if (!on) return;
  // From the loop: what waited first, then the socket again. While the
  // owner held, the socket was left alone: what came meanwhile is in the
  // kernel's buffer, and the first read takes it.
  net::post(executor_, [this, alive = alive_] {
    if (!*alive || !reading_ || !socket_.is_open() || !owner_) return;
    if (!held_.empty()) {
      std::string held;
      held.swap(held_);
      deliver(held);
      if (!*alive || !reading_ || !socket_.is_open()) return;
    } else if (ssl_) {
      decrypt();
      if (!*alive || !reading_ || !socket_.is_open()) return;
    }
    startRead();
  });
}

void Link::send(std::string_view bytes) {
  if (!socket_.is_open() || bytes.empty()) return;
  if (!ssl_) return sendRaw(bytes);
  // Into memory: every record is made at once, whatever the socket takes.
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n <= 0) {
      ERR_clear_error();
      return failLater(Error("tls: write failed"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  sendTlsOutput();
}

void Link::sendTlsOutput() {
  if (!out_) return;
  std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  if (writing_ || !queued_.empty()) {
    std::size_t at = queued_.size();
    queued_.resize(at + pending);
    queued_.resize(at + static_cast<std::size_t>(BIO_read(out_, queued_.data() + at, static_cast<int>(pending))));
    return;
  }
  std::string bytes(pending, '\0');
  bytes.resize(static_cast<std::size_t>(BIO_read(out_, bytes.data(), static_cast<int>(pending))));
  sendRaw(bytes);
}

void Link::sendRaw(std::string_view bytes) {
  if (writing_ || !queued_.empty()) {
    queued_.append(bytes);
    return;
  }
  // As much as the socket takes now, in this call; the rest when it has room.
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != net::error::would_block) return failLater(Error("write: " + lowerFirst(ec.message())));
  if (n < bytes.size()) {
    queued_.assign(bytes.substr(n));
    writeOut();
  }
}

void Link::writeOut() {
  writing_ = true;
  sending_.swap(queued_);
  queued_.clear();
  net::async_write(socket_, net::buffer(sending_),
                   [this, alive = alive_](const boost::system::error_code& ec, std::size_t) {
                     if (!*alive) return;
                     writing_ = false;
                     sending_.clear();
                     if (!socket_.is_open()) return;
                     if (ec) return closeWith(Error("write: " + lowerFirst(ec.message())));
                     if (!queued_.empty()) writeOut();
                   });
}

// A failed write is told from the loop, not from inside the owner's call.
void Link::failLater(const Error& why) {
  net::post(executor_, [this, alive = alive_, why] {
    if (*alive) closeWith(why);
  });
}

void Link::closeWith(const Error& why) {
  if (!socket_.is_open()) return;
  Owner* owner = owner_;
  close();
  if (owner) owner->onClosed(why);
}

}  // namespace tl::http
