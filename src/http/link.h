// One connected socket of the HTTP client, plain or with TLS over it, on
// the loop.
//
// While it is being dialled, the dialling task waits on it step by step
// (connected, a proxy's answer read, a TLS handshake). Once it serves a
// connection, bytes go to its owner as they arrive: each read of the socket
// is decrypted and handed over in the same pass, and reading goes on until
// the socket is empty; then the loop's reactor tells when there is more.
// While the owner holds, the socket is not read at all. What the owner
// sends is written at once as far as the socket takes it; the rest leaves
// when the socket has room again, in order.
//
// TLS runs over memory buffers: OpenSSL never touches the socket, so every
// byte in or out costs one system call of the loop, as for a plain socket.
// TLS may run inside TLS: to an https proxy first, then, through the tunnel
// it opens, to the origin. Each layer is verified for its own peer.
//
// What is sent and not yet taken by the peer is bounded: a peer that stops
// reading while it keeps the link busy (its pings answered, say) ends the
// link once more than kMaxUnsent waits beyond what the owner's requests
// need.
//
// Over TLS, the end of the stream is the peer's close_notify; a socket that
// ends without one ends the link as truncated(). A close of our own says
// close_notify, so that the TLS sessions stay resumable.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // The unsent output has fallen under kMaxUnsent again, once after each
    // waitForRoom().
    virtual void onRoom() {}
    // The socket took more of the output that waited for it (taken()).
    virtual void onWritten() {}

   protected:
    ~Owner() = default;
  };

  // The room one read of the socket takes, and the reads of one pass of
  // the loop.
  static constexpr std::size_t kReadBuffer = 16 << 10;
  static constexpr int kReadsPerPass = 8;
  // Output kept unsent beyond what the owner's requests need
  // (allowUnsent); past it the link fails with kNotReading.
  static constexpr std::size_t kMaxUnsent = 1 << 20;
  static constexpr std::string_view kNotReading = "write: the peer reads nothing: over 1 MiB unsent";
  // The end of a TLS stream without the peer's close_notify.
  static constexpr std::string_view kTruncated = "tls: unexpected EOF";

  explicit Link(const Executor& ex);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- While dialling (one task at a time)

  // Opens a socket (keepalive on, no Nagle delay) and connects it; fails
  // with "socket: <reason>" or "connect: <reason>".
  [[nodiscard]] Task<Result<void>> connect(const Ctx& ctx, const boost::asio::ip::tcp::endpoint& to);
  // Writes all of bytes (through the TLS layers there are).
  [[nodiscard]] Task<Result<void>> sendAll(const Ctx& ctx, std::string_view bytes);
  // Reads up to the end of an HTTP head ("\r\n\r\n"), at most maxBytes;
  // what comes after it stays for the next layer or the owner.
  [[nodiscard]] Task<Result<std::string>> readHead(const Ctx& ctx, std::size_t maxBytes);
  // Runs a TLS handshake over what the link carries now (the socket, or
  // the TLS layer below); the link owns ssl from here.
  [[nodiscard]] Task<Result<void>> handshake(const Ctx& ctx, SSL* ssl, std::shared_ptr<TlsContext> tls);

  // ---- Serving

  // From now on bytes go to owner (what came with a proxy's answer or the
  // handshake first, from the loop).
  void serve(Owner* owner);
  // Sends bytes, in order after what was sent before.
  void send(std::string_view bytes);
  // The same, telling for each offset of ends (ascending, within bytes) the
  // count of sent() by which the bytes before it have been handed on, so
  // that taken() tells when the socket has taken them: over TLS, that of
  // the record holding the byte before the offset.
  void send(std::string_view bytes, std::span<const std::size_t> ends, std::vector<std::uint64_t>& sentAt);
  // Stops and resumes reading the socket (the peer then waits on its side).
  void setReading(bool on);
  // Closes the link: TLS says close_notify (as far as the socket takes it
  // now), then the socket closes. The owner is not told.
  void close();
  [[nodiscard]] bool closed() const { return !socket_.is_open(); }

  // Bytes sent and not yet taken by the socket.
  [[nodiscard]] std::size_t unsent() const { return sending_.size() - sendingAt_ + queued_.size(); }
  // Bytes handed to the socket's side since the link served (after TLS),
  // and those of them the socket has taken.
  [[nodiscard]] std::uint64_t sent() const { return sent_; }
  [[nodiscard]] std::uint64_t taken() const { return taken_; }
  // What the owner's requests under way need unsent on top of kMaxUnsent
  // (a request's head and body, written at once).
  void allowUnsent(std::size_t bytes) { allowance_ = bytes; }
  // Asks for onRoom() once the unsent output is under kMaxUnsent.
  void waitForRoom() { wantRoom_ = true; }

  const Executor& executor() const { return executor_; }
  [[nodiscard]] bool tls() const { return !layers_.empty(); }
  // The protocol ALPN chose on the innermost TLS layer: "h2", "http/1.1",
  // or empty.
  const std::string& alpn() const { return alpn_; }
  // Whether the last TLS handshake resumed an earlier session.
  [[nodiscard]] bool resumed() const { return resumed_; }
  // Whether the link ended with a TLS stream cut short (no close_notify).
  [[nodiscard]] bool truncated() const { return truncated_; }

 private:
  // One TLS layer: OpenSSL reads its records from in and writes them to out.
  struct Layer {
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
  };

  // While the dial's step waits: the context's end cancels the socket's
  // operation under way.
  CtxWatch cancelOnEnd(const Ctx& ctx);
  void startRead();
  void deliver(std::string_view bytes);
  void decrypt();
  // Bytes from the socket through every layer but the innermost, into its
  // input; fails when a layer below fails.
  [[nodiscard]] Result<void> intoInnermost(std::string_view raw);
  // Decrypts what the innermost layer holds into plain; fails on its
  // close_notify (EndOfInput) or an error.
  [[nodiscard]] Result<void> readPlain(std::string& plain);
  // What the layers have to send, wrapped down to the socket's bytes.
  void takeTlsOutput(std::string& raw);
  // Takes what TLS wrote into its output buffers and sends it.
  void sendTlsOutput();
  void sendRaw(std::string_view bytes);
  void queue(std::string_view bytes);
  void writeOut();
  void writeSome();
  void failLater(const Error& why);
  void closeWith(const Error& why, bool keepSessions = true);
  // Closes the socket, after close_notify when asked, and frees the TLS
  // layers, their sessions kept resumable or not.
  void shut(bool closeNotify, bool keepSessions);
  // close_notify on every layer, as far as the socket takes it now.
  void sayCloseNotify();
  void freeLayers(bool keepSessions);
  Error readError(const boost::system::error_code& ec);
  // The error OpenSSL's queue holds for a failed read, as "tls: <reason>".
  static Error tlsError();

  Executor executor_;
  boost::asio::ip::tcp::socket socket_;
  std::vector<Layer> layers_;  // from the socket inwards
  std::shared_ptr<TlsContext> tlsContext_;
  std::string alpn_;
  bool resumed_ = false;
  bool truncated_ = false;
  bool lowerEnded_ = false;  // a layer below the innermost said close_notify

  Owner* owner_ = nullptr;
  bool reading_ = true;
  bool readPending_ = false;        // a wait for more is armed
  std::unique_ptr<char[]> buffer_;  // one read
  std::string held_;                // read early (a proxy's answer, the handshake's), for what comes next
  // Sent, not yet taken by the socket: the bytes being written, and those
  // queued behind them.
  std::string sending_;
  std::size_t sendingAt_ = 0;  // how much of sending_ the socket has taken
  std::string queued_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool writing_ = false;
  std::size_t allowance_ = 0;
  bool wantRoom_ = false;
  bool failing_ = false;  // a failure is on its way: nothing more is sent
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tl::http
