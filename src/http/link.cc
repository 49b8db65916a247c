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

// Moves everything a memory buffer holds to the end of out.
void drainBio(BIO* bio, std::string& out) {
  std::size_t pending = BIO_ctrl_pending(bio);
  if (pending == 0) return;
  std::size_t at = out.size();
  out.resize(at + pending);
  int n = BIO_read(bio, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

Link::Link(const Executor& ex) : executor_(ex), socket_(ex), buffer_(new char[kReadBuffer]) {}

Link::~Link() {
  *alive_ = false;
  close();
}

void Link::close() { shut(socket_.is_open(), true); }

void Link::shut(bool closeNotify, bool keepSessions) {
  if (closeNotify) sayCloseNotify();
  if (socket_.is_open()) {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  freeLayers(keepSessions);
  queued_.clear();
}

void Link::sayCloseNotify() {
  if (layers_.empty() || writing_ || !queued_.empty() || failing_) return;
  // Innermost first: its alert travels inside the layers below.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    ERR_clear_error();
    if (SSL_is_init_finished(it->ssl)) SSL_shutdown(it->ssl);
    if (it + 1 != layers_.rend()) {
      std::string alert;
      drainBio(it->out, alert);
      if (!alert.empty()) SSL_write((it + 1)->ssl, alert.data(), static_cast<int>(alert.size()));
    }
  }
  ERR_clear_error();
  std::string raw;
  drainBio(layers_.front().out, raw);
  if (raw.empty()) return;
  // As far as the socket takes it now; nothing waits for the rest.
  boost::system::error_code ec;
  socket_.write_some(net::buffer(raw), ec);
}

void Link::freeLayers(bool keepSessions) {
  for (Layer& l : layers_) {
    // A session is forgotten when its SSL goes without a shutdown; kept,
    // it lets the next connection to the peer resume.
    if (keepSessions && !(SSL_get_shutdown(l.ssl) & SSL_SENT_SHUTDOWN)) {
      SSL_set_shutdown(l.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    SSL_free(l.ssl);  // and its memory buffers with it
  }
  layers_.clear();
}

Error Link::readError(const boost::system::error_code& ec) {
  if (ec == net::error::eof) {
    if (layers_.empty()) return Error("EOF", ErrorKind::EndOfInput);
    // A close_notify would have ended the link before the socket did.
    truncated_ = true;
    return Error(std::string(kTruncated), ErrorKind::EndOfInput);
  }
  return Error("read: " + lowerFirst(ec.message()));
}

Error Link::tlsError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return Error(std::string("tls: ") + (reason ? reason : "read failed"));
}

// ---- Dialling

CtxWatch Link::cancelOnEnd(const Ctx& ctx) {
  return CtxWatch(ctx, executor_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
}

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
  CtxWatch watch = cancelOnEnd(ctx);
  auto [cec] = co_await socket_.async_connect(to, net::as_tuple(net::use_awaitable));
  if (ctx->done()) co_return Unexpected(*ctx->err());
  if (cec) co_return Unexpected(Error("connect: " + lowerFirst(cec.message())));
  co_return Result<void>{};
}

Task<Result<void>> Link::sendAll(const Ctx& ctx, std::string_view bytes) {
  std::string wrapped;
  if (!layers_.empty()) {
    const Layer& inner = layers_.back();
    if (SSL_write(inner.ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
      ERR_clear_error();
      co_return Unexpected(Error("tls: write failed"));
    }
    takeTlsOutput(wrapped);
    bytes = wrapped;
  }
  CtxWatch watch = cancelOnEnd(ctx);
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(bytes.data(), bytes.size()),
                                           net::as_tuple(net::use_awaitable));
  (void)n;
  if (ctx->done()) co_return Unexpected(*ctx->err());
  if (ec) co_return Unexpected(Error("write: " + lowerFirst(ec.message())));
  co_return Result<void>{};
}

Task<Result<std::string>> Link::readHead(const Ctx& ctx, std::size_t maxBytes) {
  CtxWatch watch = cancelOnEnd(ctx);
  std::string head;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buffer_.get(), kReadBuffer),
                                                    net::as_tuple(net::use_awaitable));
    if (ctx->done()) co_return Unexpected(*ctx->err());
    if (ec) co_return Unexpected(readError(ec));
    std::string_view raw(buffer_.get(), n);
    if (layers_.empty()) {
      head.append(raw);
    } else {
      auto in = intoInnermost(raw);
      if (in) in = readPlain(head);
      if (!in) co_return Unexpected(in.error());
      if (lowerEnded_) co_return Unexpected(Error(std::string(kTruncated), ErrorKind::EndOfInput));
    }
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      held_ = head.substr(end + 4);
      head.resize(end + 4);
      co_return head;
    }
    if (head.size() > maxBytes) co_return Unexpected(Error("answer head too large"));
  }
}

Task<Result<void>> Link::handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls) {
  Layer layer{ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
  BIO_set_mem_eof_return(layer.in, -1);  // an empty buffer means "more to come"
  SSL_set_bio(ssl, layer.in, layer.out);
  SSL_set_connect_state(ssl);
  layers_.push_back(layer);
  tlsContext_ = std::move(tls);
  // What came after the layer below finished (a proxy's answer, say) is
  // this layer's first input.
  if (!held_.empty()) {
    BIO_write(layer.in, held_.data(), static_cast<int>(held_.size()));
    held_.clear();
  }
  CtxWatch watch = cancelOnEnd(ctx);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    std::string toSend;
    takeTlsOutput(toSend);
    if (!toSend.empty()) {
      auto [wec, wn] = co_await net::async_write(socket_, net::buffer(toSend), net::as_tuple(net::use_awaitable));
      (void)wn;
      if (ctx->done()) co_return Unexpected(*ctx->err());
      if (wec) co_return Unexpected(Error("tls: " + lowerFirst(wec.message())));
    }
    if (r == 1) break;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      co_return Unexpected(Error("tls: " + TlsContext::handshakeError(ssl, r)));
    }
    if (lowerEnded_) co_return Unexpected(Error("tls: connection closed during the handshake"));
    auto [rec, n] = co_await socket_.async_read_some(net::buffer(buffer_.get(), kReadBuffer),
                                                     net::as_tuple(net::use_awaitable));
    if (ctx->done()) co_return Unexpected(*ctx->err());
    if (rec == net::error::eof) co_return Unexpected(Error("tls: connection closed during the handshake"));
    if (rec) co_return Unexpected(Error("tls: " + lowerFirst(rec.message())));
    if (auto in = intoInnermost(std::string_view(buffer_.get(), n)); !in) co_return Unexpected(in.error());
  }
  alpn_ = TlsContext::alpnOf(ssl);
  resumed_ = SSL_session_reused(ssl) == 1;
  co_return Result<void>{};
}

Result<void> Link::intoInnermost(std::string_view raw) {
  BIO_write(layers_.front().in, raw.data(), static_cast<int>(raw.size()));
  char* plain = plainBuffer();
  for (std::size_t i = 0; i + 1 < layers_.size(); ++i) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(layers_[i].ssl, plain, static_cast<int>(kReadBuffer));
      if (n > 0) {
        BIO_write(layers_[i + 1].in, plain, n);
        continue;
      }
      int err = SSL_get_error(layers_[i].ssl, n);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        lowerEnded_ = true;  // the tunnel is over: the layers inside end with it
        break;
      }
      return Unexpected(tlsError());
    }
  }
  return {};
}

Result<void> Link::readPlain(std::string& plain) {
  SSL* ssl = layers_.back().ssl;
  char* buf = plainBuffer();
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf, static_cast<int>(kReadBuffer));
    if (n > 0) {
      plain.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ) return {};
    if (err == SSL_ERROR_ZERO_RETURN) return Unexpected(Error("EOF", ErrorKind::EndOfInput));
    return Unexpected(tlsError());
  }
}

void Link::takeTlsOutput(std::string& raw) {
  // Each layer's records are the plain text of the layer below it.
  for (std::size_t i = layers_.size(); i-- > 1;) {
    std::string records;
    drainBio(layers_[i].out, records);
    if (!records.empty()) SSL_write(layers_[i - 1].ssl, records.data(), static_cast<int>(records.size()));
  }
  drainBio(layers_.front().out, raw);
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
// rule: one read per arrival. A peer that sends faster than the link reads
// gets kReadsPerPass reads, then the loop's other work goes first: the
// reading goes on from the loop, where a failure on its way is seen.
void Link::startRead() {
  if (!reading_ || readPending_ || !socket_.is_open() || failing_) return;
  auto alive = alive_;
  for (int reads = 0;; ++reads) {
    if (reads == kReadsPerPass) {
      readPending_ = true;
      net::post(executor_, [this, alive] {
        if (!*alive) return;
        readPending_ = false;
        startRead();
      });
      return;
    }
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(net::buffer(buffer_.get(), kReadBuffer), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return closeWith(readError(ec));
    deliver(std::string_view(buffer_.get(), n));
    if (!*alive || !reading_ || !socket_.is_open() || failing_) return;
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
  if (layers_.empty()) return owner_->onReceived(bytes);
  if (auto in = intoInnermost(bytes); !in) return closeWith(in.error(), false);
  decrypt();
}

void Link::decrypt() {
  auto alive = alive_;
  char* plain = plainBuffer();
  for (;;) {
    SSL* ssl = layers_.back().ssl;
    ERR_clear_error();
    int n = SSL_read(ssl, plain, static_cast<int>(kReadBuffer));
    if (n > 0) {
      owner_->onReceived(std::string_view(plain, static_cast<std::size_t>(n)));
      if (!*alive || layers_.empty() || !reading_) return;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_ZERO_RETURN) return closeWith(Error("EOF", ErrorKind::EndOfInput));
    return closeWith(tlsError(), false);
  }
  if (lowerEnded_) {
    // The tunnel ended before the stream inside it did.
    truncated_ = true;
    return closeWith(Error(std::string(kTruncated), ErrorKind::EndOfInput));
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
      owner_->onReceived(held);
      if (!*alive || !reading_ || !socket_.is_open()) return;
    }
    if (!layers_.empty()) {
      // Records that came with the handshake's, or while the owner held.
      decrypt();
      if (!*alive || !reading_ || !socket_.is_open()) return;
    }
    startRead();
  });
}

void Link::send(std::string_view bytes) {
  std::vector<std::uint64_t> none;
  send(bytes, {}, none);
}

void Link::send(std::string_view bytes, std::span<const std::size_t> ends, std::vector<std::uint64_t>& sentAt) {
  if (!socket_.is_open() || bytes.empty() || failing_) return;
  if (layers_.empty()) {
    for (std::size_t end : ends) sentAt.push_back(sent_ + end);
    return sendRaw(bytes);
  }
  // Into memory: every record is made at once, whatever the socket takes.
  // One write of at most a record's room makes one record, so the ends are
  // known record by record.
  constexpr std::size_t kRecord = 16 << 10;
  SSL* ssl = layers_.back().ssl;
  std::string raw;
  std::size_t done = 0;
  auto end = ends.begin();
  while (done < bytes.size()) {
    const std::size_t piece = std::min(bytes.size() - done, kRecord);
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(piece));
    if (n <= 0) {
      ERR_clear_error();
      return failLater(Error("tls: write failed"));
    }
    done += static_cast<std::size_t>(n);
    if (end != ends.end() && *end <= done) {
      takeTlsOutput(raw);
      for (; end != ends.end() && *end <= done; ++end) sentAt.push_back(sent_ + raw.size());
    }
  }
  takeTlsOutput(raw);
  if (!raw.empty()) sendRaw(raw);
}

void Link::sendTlsOutput() {
  if (layers_.empty() || failing_) return;
  std::string bytes;
  takeTlsOutput(bytes);
  if (!bytes.empty()) sendRaw(bytes);
}

void Link::sendRaw(std::string_view bytes) {
  sent_ += bytes.size();
  if (writing_ || !queued_.empty()) return queue(bytes);
  // As much as the socket takes now, in this call; the rest when it has room.
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != net::error::would_block) return failLater(Error("write: " + lowerFirst(ec.message())));
  taken_ += n;
  if (n < bytes.size()) {
    queue(bytes.substr(n));
    if (!failing_) writeOut();
  }
}

// Appends to what waits for the socket, within the bound.
void Link::queue(std::string_view bytes) {
  queued_.append(bytes);
  if (unsent() > kMaxUnsent + allowance_) {
    queued_.clear();
    failLater(Error(std::string(kNotReading)));
  }
}

void Link::writeOut() {
  writing_ = true;
  sending_.swap(queued_);
  queued_.clear();
  sendingAt_ = 0;
  writeSome();
}

// What the socket takes of sending_, a write at a time, so that what it
// took is counted as it goes (a slow reader of a large output is seen
// making progress).
void Link::writeSome() {
  socket_.async_write_some(
      net::buffer(sending_.data() + sendingAt_, sending_.size() - sendingAt_),
      [this, alive = alive_](const boost::system::error_code& ec, std::size_t n) {
        if (!*alive) return;
        sendingAt_ += n;
        taken_ += n;
        if (!socket_.is_open() || failing_) {
          writing_ = false;
          return;
        }
        if (ec) {
          writing_ = false;
          return closeWith(Error("write: " + lowerFirst(ec.message())));
        }
        if (sendingAt_ < sending_.size()) {
          writeSome();
        } else {
          writing_ = false;
          sending_.clear();
          sendingAt_ = 0;
          if (!queued_.empty()) writeOut();
          if (wantRoom_ && unsent() < kMaxUnsent && owner_) {
            wantRoom_ = false;
            owner_->onRoom();
            if (!*alive) return;
          }
        }
        if (owner_) owner_->onWritten();
      });
}

// A failed write is told from the loop, not from inside the owner's call.
void Link::failLater(const Error& why) {
  if (failing_) return;
  failing_ = true;
  net::post(executor_, [this, alive = alive_, why] {
    if (*alive) closeWith(why);
  });
}

void Link::closeWith(const Error& why, bool keepSessions) {
  if (!socket_.is_open()) return;
  Owner* owner = owner_;
  // The peer's close_notify is answered with ours.
  shut(keepSessions && why.is(ErrorKind::EndOfInput) && !truncated_, keepSessions);
  if (owner) owner->onClosed(why);
}

}  // namespace tl::http
