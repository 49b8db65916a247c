#include "http/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/ascii.h"

namespace tl::http {

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

constexpr std::uint32_t kTrouble = EPOLLERR | EPOLLHUP;

}  // namespace

Result<int> connectSocket(const void* address, std::size_t length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE) return Unexpected(Error("socket: too many open files"));
    if (err == ENFILE) return Unexpected(Error("socket: too many open files in system"));
    return Unexpected(Error("socket: " + errnoText(err)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanished is found out: probes after a minute of silence.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  if (::connect(fd, sa, static_cast<socklen_t>(length)) != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return Unexpected(Error("connect: " + errnoText(err)));
  }
  return fd;
}

Link::Link(std::shared_ptr<Poller> poller, int fd) : poller_(std::move(poller)), fd_(fd) {
  poller_->add(fd_, 0, this);
}

Link::~Link() {
  *alive_ = false;
  close();
}

void Link::close() {
  if (fd_ < 0) return;
  poller_->remove(fd_);
  ::close(fd_);
  fd_ = -1;
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  out_.clear();
  if (wake_) wake_->wake();
}

// ---- Dialling

Task<Result<void>> Link::waitFor(const Ctx& ctx, std::uint32_t events) {
  if (!wake_) wake_.emplace(poller_->executor());
  seen_ = 0;
  interest_ = events;
  poller_->change(fd_, interest_);
  CtxWatch watch(ctx, poller_->executor(), [this] { wake_->wake(); });
  while (fd_ >= 0 && !(seen_ & (events | kTrouble)) && !ctx->done()) co_await wake_->wait();
  if (ctx->done()) co_return Unexpected(*ctx->err());
  if (fd_ < 0) co_return Unexpected(Error("use of closed network connection"));
  co_return Result<void>{};
}

Task<Result<void>> Link::connected(const Ctx& ctx) {
  if (auto r = co_await waitFor(ctx, EPOLLOUT); !r) co_return r;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Unexpected(Error("connect: " + errnoText(err)));
  co_return Result<void>{};
}

Task<Result<void>> Link::sendAll(const Ctx& ctx, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return Unexpected(Error("write: " + errnoText(errno)));
    if (auto r = co_await waitFor(ctx, EPOLLOUT); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<std::string>> Link::readHead(const Ctx& ctx, std::size_t maxBytes) {
  std::string head;
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        early_ = head.substr(end + 4);
        head.resize(end + 4);
        co_return head;
      }
      if (head.size() > maxBytes) co_return Unexpected(Error("answer head too large"));
      continue;
    }
    if (n == 0) co_return Unexpected(Error("EOF", ErrorKind::EndOfInput));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Unexpected(Error("read: " + errnoText(errno)));
    if (auto r = co_await waitFor(ctx, EPOLLIN); !r) co_return Unexpected(r.error());
  }
}

Task<Result<void>> Link::handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls) {
  ssl_ = ssl;
  tlsContext_ = std::move(tls);
  SSL_set_fd(ssl_, fd_);
  ERR_clear_error();
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = co_await waitFor(ctx, err == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT); !w) co_return w;
      if (fd_ < 0) co_return Unexpected(Error("use of closed network connection"));
      continue;
    }
    co_return Unexpected(Error("tls: " + TlsContext::handshakeError(ssl_, r)));
  }
  alpn_ = TlsContext::alpnOf(ssl_);
  resumed_ = SSL_session_reused(ssl_) == 1;
  co_return Result<void>{};
}

// ---- Serving

void Link::serve(Owner* owner) {
  owner_ = owner;
  wake_.reset();
  updateInterest();
  // Bytes that came with the handshake or a proxy's answer are read
  // already: they would not make the socket ready again.
  if (!early_.empty() || (ssl_ && SSL_has_pending(ssl_))) {
    boost::asio::post(poller_->executor(), [this, alive = alive_] {
      if (*alive && owner_ && reading_) readSome();
    });
  }
}

void Link::updateInterest() {
  if (fd_ < 0 || !owner_) return;
  std::uint32_t want = (reading_ ? EPOLLIN : 0u) | (wantWrite_ ? EPOLLOUT : 0u);
  if (want != interest_) {
    interest_ = want;
    poller_->change(fd_, interest_);
  }
}

void Link::setReading(bool on) {
  if (reading_ == on || fd_ < 0) return;
  reading_ = on;
  updateInterest();
  if (on && (!early_.empty() || (ssl_ && SSL_has_pending(ssl_)))) {
    boost::asio::post(poller_->executor(), [this, alive = alive_] {
      if (*alive && owner_ && reading_) readSome();
    });
  }
}

void Link::onReady(std::uint32_t events) {
  if (!owner_) {
    // Dialling: the waiting task looks. A socket in trouble is reported
    // until it is closed: it stops being watched meanwhile.
    seen_ |= events;
    if (events & kTrouble) poller_->remove(fd_);
    if (wake_) wake_->wake();
    return;
  }
  auto alive = alive_;
  if (events & EPOLLOUT) {
    flush();
    if (!*alive || fd_ < 0) return;
  }
  if (events & (EPOLLIN | kTrouble)) {
    if (reading_) {
      readSome();
    } else if (events & kTrouble) {
      // Not reading: the trouble waits for the reader (the socket stops
      // being watched until then, so that it is not reported over and over).
      poller_->remove(fd_);
      interest_ = ~0u;
    }
  }
}

void Link::readSome() {
  auto alive = alive_;
  if (!early_.empty()) {
    std::string first;
    first.swap(early_);
    owner_->onReceived(first);
    if (!*alive || fd_ < 0 || !reading_) return;
  }
  if (interest_ == ~0u) {  // trouble seen while not reading: watched again
    interest_ = 0;
    poller_->add(fd_, 0, this);
    updateInterest();
  }
  char* buf = poller_->readBuffer();
  if (!ssl_) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, Poller::kReadBuffer, 0);
      if (n > 0) {
        // A full read may have left more behind.
        if (static_cast<std::size_t>(n) == Poller::kReadBuffer) poller_->again();
        return owner_->onReceived(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (n == 0) return closeWith(Error("EOF", ErrorKind::EndOfInput));
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return closeWith(Error("read: " + errnoText(errno)));
    }
  }
  // Records are read until the socket has no more (TLS may have read the
  // socket only in part), at most one buffer's worth in a pass: a busy
  // socket does not keep the others waiting.
  std::size_t delivered = 0;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(Poller::kReadBuffer));
    if (n > 0) {
      owner_->onReceived(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!*alive || fd_ < 0 || !reading_) return;
      delivered += static_cast<std::size_t>(n);
      if (delivered >= Poller::kReadBuffer) return poller_->again();
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) return;
    if (err == SSL_ERROR_WANT_WRITE) {
      wantWrite_ = true;
      return updateInterest();
    }
    if (err == SSL_ERROR_ZERO_RETURN) return closeWith(Error("EOF", ErrorKind::EndOfInput));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno == 0 || errno == EAGAIN) return closeWith(Error("EOF", ErrorKind::EndOfInput));
      return closeWith(Error("read: " + errnoText(errno)));
    }
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    if (e && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return closeWith(Error("EOF", ErrorKind::EndOfInput));
    }
    return closeWith(Error(std::string("tls: ") + (reason ? reason : "read failed")));
  }
}

// Writes as much of [p, p + n) as the socket takes now: the count, or the
// failure. A full socket (or TLS wanting to read first) sets wantWrite_.
Result<std::size_t> Link::writeSome(const char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t left = n - done;
    if (!ssl_) {
      ssize_t w = ::send(fd_, p + done, left, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        wantWrite_ = true;
        break;
      }
      return Unexpected(Error("write: " + errnoText(errno)));
    }
    ERR_clear_error();
    int w = SSL_write(ssl_, p + done, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    int err = SSL_get_error(ssl_, w);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      wantWrite_ = err == SSL_ERROR_WANT_WRITE;
      break;
    }
    return Unexpected(Error(err == SSL_ERROR_SYSCALL && errno != 0 ? "write: " + errnoText(errno) : "tls: write failed"));
  }
  return done;
}

void Link::send(std::string_view bytes) {
  if (fd_ < 0 || bytes.empty()) return;
  if (!out_.empty() || wantWrite_) {
    out_.append(bytes);
    return;
  }
  auto w = writeSome(bytes.data(), bytes.size());
  if (!w) return failLater(w.error());
  if (*w < bytes.size()) out_.assign(bytes.substr(*w));
  updateInterest();
}

void Link::flush() {
  wantWrite_ = false;
  auto w = writeSome(out_.data(), out_.size());
  if (!w) return failLater(w.error());
  out_.erase(0, *w);
  updateInterest();
  if (out_.empty() && !wantWrite_ && owner_) owner_->onDrained();
}

// A failed write is told from the loop, not from inside the owner's call.
void Link::failLater(const Error& why) {
  out_.clear();
  wantWrite_ = false;
  updateInterest();
  boost::asio::post(poller_->executor(), [this, alive = alive_, why] {
    if (*alive) closeWith(why);
  });
}

void Link::closeWith(const Error& why) {
  if (fd_ < 0) return;
  Owner* owner = owner_;
  close();
  if (owner) owner->onClosed(why);
}

}  // namespace tl::http
