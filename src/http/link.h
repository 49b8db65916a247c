// One connected socket of the HTTP client, plain or with TLS over it, on
// the loop.
//
// While it is being dialled, the dialling task waits on it step by step
// (connected, a proxy's answer read, the TLS handshake). Once it serves a
// connection, bytes go to its owner as they arrive: each read of the socket
// is decrypted and handed over in the same pass, and reading goes on until
// the socket is empty; then the loop's reactor tells when there is more.
// While the owner holds, the socket is not read at all. What the owner sends is written
// at once as far as the socket takes it; the rest leaves when the socket has
// room again, in order.
//
// TLS runs over memory buffers: OpenSSL never touches the socket, so every
// byte in or out costs one system call of the loop, as for a plain socket.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/tls.h"

namespace tl::http {

class Link {
 public:
  // Told of what happens to a serving link. onClosed comes once; after it
  // the link is closed and nothing more is told.
  class Owner {
   public:
    virtual void onReceived(std::string_view bytes) = 0;
    virtual void onClosed(const Error& why) = 0;

   protected:
    ~Owner() = default;
  };

  // The room one read of the socket takes.
  static constexpr std::size_t kReadBuffer = 16 << 10;

  explicit Link(const Executor& ex);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- While dialling (one task at a time)

  // Opens a socket (keepalive on, no Nagle delay) and connects it; fails
  // with "socket: <reason>" or "connect: <reason>".
  [[nodiscard]] Task<Result<void>> connect(const Ctx& ctx, const boost::asio::ip::tcp::endpoint& to);
  // Writes all of bytes (before TLS).
  [[nodiscard]] Task<Result<void>> sendAll(const Ctx& ctx, std::string_view bytes);
  // Reads up to the end of an HTTP head ("\r\n\r\n"), at most maxBytes;
  // what comes after it stays for the owner.
  [[nodiscard]] Task<Result<std::string>> readHead(const Ctx& ctx, std::size_t maxBytes);
  // Runs the TLS handshake over the socket; the link owns ssl from here.
  [[nodiscard]] Task<Result<void>> handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls);

  // ---- Serving

  // From now on bytes go to owner (what came with a proxy's answer or the
  // handshake first, from the loop).
  void serve(Owner* owner);
  // Sends bytes, in order after what was sent before.
  void send(std::string_view bytes);
  // Stops and resumes reading the socket (the peer then waits on its side).
  void setReading(bool on);
  // Closes the socket; the owner is not told.
  void close();
  [[nodiscard]] bool closed() const { return !socket_.is_open(); }

  const Executor& executor() const { return executor_; }
  [[nodiscard]] bool tls() const { return ssl_ != nullptr; }
  // The protocol ALPN chose: "h2", "http/1.1", or empty.
  const std::string& alpn() const { return alpn_; }
  // Whether the TLS handshake resumed an earlier session.
  [[nodiscard]] bool resumed() const { return resumed_; }

 private:
  void startRead();
  void deliver(std::string_view bytes);
  void decrypt();
  // Takes what TLS wrote into its output buffer and sends it.
  void sendTlsOutput();
  void sendRaw(std::string_view bytes);
  void writeOut();
  void failLater(const Error& why);
  void closeWith(const Error& why);
  Error readError(const boost::system::error_code& ec) const;

  Executor executor_;
  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // TLS reads its records from here
  BIO* out_ = nullptr;  // and writes them here
  std::shared_ptr<TlsContext> tlsContext_;
  std::string alpn_;
  bool resumed_ = false;

  Owner* owner_ = nullptr;
  bool reading_ = true;
  bool readPending_ = false;        // a wait for more is armed
  std::unique_ptr<char[]> buffer_;  // one read
  std::string held_;                // read early (a proxy's answer, the handshake's), for the owner
  // Sent, not yet taken by the socket: the bytes being written, and those
  // queued behind them.
  std::string sending_;
  std::string queued_;
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tl::http
