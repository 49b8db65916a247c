// One connected socket of the HTTP client, plain or with TLS over it, on
// the client's poller.
//
// While it is being dialled, tasks wait on it step by step (connected,
// handshaken, a proxy's answer read). Once it serves a connection, bytes
// go to its owner as they arrive: one read of the socket per readiness,
// decrypted and handed over in the same pass. What the owner sends is
// written at once as far as the socket takes it; the rest leaves when the
// socket has room again, in order.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/poller.h"
#include "http/tls.h"

namespace tl::http {

class Link final : public Poller::Watcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Told of what happens to a serving link. onClosed comes once; after it
  // the link is closed and nothing more is told.
  class Owner {
   public:
    virtual void onReceived(std::string_view bytes) = 0;
    virtual void onClosed(const Error& why) = 0;
    // Everything sent so far has gone to the socket.
    virtual void onDrained() {}

   protected:
    ~Owner() = default;
  };

  // Takes a socket that is connecting (or connected) to the peer.
  Link(std::shared_ptr<Poller> poller, int fd);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- While dialling (one task at a time)

  // Waits until the connection is made; fails with the socket's error.
  Task<Result<void>> connected(const Ctx& ctx);
  // Writes all of bytes (plain only, before TLS).
  Task<Result<void>> sendAll(const Ctx& ctx, std::string_view bytes);
  // Reads up to the end of an HTTP head ("\r\n\r\n"), at most maxBytes;
  // what comes after it stays for the owner.
  Task<Result<std::string>> readHead(const Ctx& ctx, std::size_t maxBytes);
  // Runs the TLS handshake over the socket; the link owns ssl from here.
  Task<Result<void>> handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls);

  // ---- Serving

  // From now on bytes go to owner (and whatever came with a proxy's answer
  // goes first, from the loop).
  void serve(Owner* owner);
  // Sends bytes, in order after what was sent before.
  void send(std::string_view bytes);
  // Whether bytes wait for room in the socket.
  bool sending() const { return !out_.empty(); }
  // Stops and resumes reading the socket (the peer then waits on its side).
  void setReading(bool on);
  // Closes the socket; the owner is not told.
  void close();
  bool closed() const { return fd_ < 0; }

  const Executor& executor() const { return poller_->executor(); }
  bool tls() const { return ssl_ != nullptr; }
  // The protocol ALPN chose: "h2", "http/1.1", or empty.
  const std::string& alpn() const { return alpn_; }
  // Whether the TLS handshake resumed an earlier session.
  bool resumed() const { return resumed_; }

 private:
  void onReady(std::uint32_t events) override;
  void readSome();
  void flush();
  Result<std::size_t> writeSome(const char* p, std::size_t n);
  void failLater(const Error& why);
  void closeWith(const Error& why);
  void updateInterest();
  Task<Result<void>> waitFor(const Ctx& ctx, std::uint32_t events);

  std::shared_ptr<Poller> poller_;
  int fd_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<TlsContext> tlsContext_;
  std::string alpn_;
  bool resumed_ = false;

  Owner* owner_ = nullptr;
  bool reading_ = true;
  bool wantWrite_ = false;  // the socket must take bytes (or TLS must read) before more can be sent
  std::string out_;         // sent by the owner, not yet taken by the socket
  std::string early_;       // read while dialling, past a proxy's answer
  // Dialling: the events the poller reported, and the task waiting.
  std::uint32_t seen_ = 0;
  std::uint32_t interest_ = 0;
  std::optional<Wakeup> wake_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A new socket connecting to address (AF_INET or AF_INET6), non-blocking
// and closed on exec, with TCP keepalive and no Nagle delay; fails with
// "socket: <reason>" or "connect: <reason>".
Result<int> connectSocket(const void* address, std::size_t length);

}  // namespace tl::http
