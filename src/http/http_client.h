// The process's HTTP client, of its own, on the event loop: HTTP/1.1 over
// Boost.Beast's parser, HTTP/2 over libnghttp2, TLS over OpenSSL.
//
// Clients made over one pool share its connections (http/pool.h): an
// https origin is offered HTTP/2 and HTTP/1.1 by ALPN, plain http speaks
// HTTP/1.1, proxies come from the environment (http/proxy.h), names are
// looked up off the loop. Each exchange ends promptly when its context ends
// or its timeout passes.
//
// Errors read like those of the tools the model has seen before:
//   before the final response's headers:  Get "http://host/path": <cause>
//   while the body is read:               <cause>
// where the cause is "context canceled", "context deadline exceeded", the
// client timeout's "context deadline exceeded (Client.Timeout ...)" or the
// transport's words ("dial tcp 127.0.0.1:1: connect: connection refused",
// "tls: certificate verify failed: ...", "transfer closed with N bytes
// remaining to read", ...).
//
// Thread safety: a Client and its exchanges belong to the loop of the
// executor they were made with; use them from tasks on that loop only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/traffic.h"

namespace tl::http {

// The pool of connections kept between exchanges: at most this many idle
// ones, each closed once it has been idle for the limit.
inline constexpr std::size_t kMaxIdleConnections = 64;
inline constexpr std::chrono::seconds kIdleConnectionLimit{60};

struct Header {
  std::string name, value;
  // Sent only to the request's own origin (scheme, host and port), never
  // after a redirect elsewhere; Authorization and Cookie always are.
  bool originOnly = false;
};
using Headers = std::vector<Header>;

// The value of the first header with this name, compared without regard to ASCII case.
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view statusText(int status);

struct Request {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;
  Headers headers;  // sent exactly as given
  // Absent: no body. POST, PUT and PATCH without a body declare
  // Content-Length: 0, other methods declare none.
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string statusText;  // the reason phrase; the standard one when the server sent none
  Headers headers;         // as received, in order
};

// The status and reason phrase of a status line ("HTTP/1.1 200 OK"): the
// status is the code, exactly three digits, else 0. The reason phrase is
// left empty when the line has none.
Response parseStatusLine(std::string_view line);

struct Options {
  // Limit for a whole exchange: connect, send, redirects and the whole body. 0: none.
  std::chrono::milliseconds timeout{0};
  // false: a fresh connection for each request, closed after it.
  bool reuseConnections = true;
  // An exchange that receives no byte for this long (the head included; a
  // reader that holds the body back does not count) fails with "no data
  // received for Nms". 0: no limit.
  std::chrono::milliseconds idleTimeout{0};
  // Where the client's exchanges add up their bytes (it outlives the
  // client); null: not counted.
  Traffic* traffic = nullptr;
};

class Exchange;
class Pool;

// An exchange whose final response head has arrived, with its body to read.
// Dropping it before the body's end ends the exchange (and closes its
// HTTP/1.1 connection, which cannot be reused halfway through a body, or
// resets its HTTP/2 stream).
class Body {
 public:
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  const Response& response() const;
  // The next piece of the body as it arrives, through a consumer that takes
  // one piece ahead of the caller; empty at the body's end. The piece stays
  // valid until the next call. Fails with the cause alone (the transport's,
  // the context's or the timeout's).
  [[nodiscard]] Task<Result<std::string_view>> next();
  // Ends the exchange now without reading the rest.
  void stop();

  // The one way the body is read: every piece, as it arrives, goes to
  // consume, from inside the connection's read on the loop (no task switch
  // per piece). consume returns how many of the piece's bytes it used.
  // Fewer than all holds the flow: the rest waits in the connection, the
  // only copy (an HTTP/1.1 connection stops reading, an HTTP/2 stream
  // stops giving back its window) until release(), when it is offered
  // again with what came after it. consume must not touch the client. Set
  // once, before waitHeld(); next() sets its own.
  using Consumer = std::function<std::size_t(std::string_view)>;
  void setConsumer(Consumer consume);
  // Waits until the consumer is held (true) or the body has ended (false),
  // or fails with the exchange's error (the cause alone).
  [[nodiscard]] Task<Result<bool>> waitHeld();
  // Lets a held consumer take pieces again: first what arrived meanwhile
  // (it may be held again at once), then the rest as it arrives.
  void release();

 private:
  friend class Client;
  struct State;
  explicit Body(std::shared_ptr<Exchange> ex);
  std::shared_ptr<State> state_;
};

// How a bounded read of a body ended: the bytes that came, and whether
// they passed the limit.
struct BodyRead {
  std::uint64_t received = 0;
  bool overLimit = false;
};

// Reads a body to its end, each piece whole to take (false from it ends
// the read there, the rest unread), stopping once more than limit bytes
// have come (overLimit; the piece that passed the limit is not given).
// Fails with the body's error, the cause alone.
[[nodiscard]] Task<Result<BodyRead>> readBounded(Body& body, std::uint64_t limit,
                                                 const std::function<bool(std::string_view)>& take);

class Client {
 public:
  explicit Client(const Executor& ex, Options options = {});
  // Another client over the same pool (the same connections and loop), with
  // options of its own.
  Client(const Client& sharing, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The loop the client runs on.
  const Executor& executor() const;

  // Sends the request and waits for the final response's head. Redirects
  // (301, 302, 303, 307, 308 with a Location) are followed, at most 10;
  // one from https to http is refused, and origin-only headers never go to
  // another origin. A 301 or 302 turns a POST into a GET, a 303 any method
  // but HEAD, without the body and its Content-Type. The client's timeout
  // spans the whole chain. TLS peers are verified against the system's
  // CA certificates, or those SSL_CERT_FILE / SSL_CERT_DIR name. A request
  // the peer never processed (refused by HTTP/2, or lost with a reused
  // connection the peer had just closed) goes again on another connection.
  [[nodiscard]] Task<Result<Body>> open(const Ctx& ctx, const Request& req) const;

  // The pool's connections open now, the dials it has made, and its TLS
  // handshakes that resumed an earlier session.
  std::size_t connectionsOpen() const;
  std::size_t dialsMade() const;
  std::size_t sessionsResumed() const;
  // What the pool keeps between exchanges: origins (with their lines and
  // connections) and TLS sessions, each dropped once unused for the idle
  // limit.
  std::size_t originsKept() const;
  std::size_t sessionsKept() const;
  // For tests: the pool's idle limit instead of kIdleConnectionLimit.
  void setIdleLimit(std::chrono::milliseconds limit);

 private:
  [[nodiscard]] Task<Result<std::shared_ptr<Exchange>>> exchange(
      const Ctx& ctx, const Request& hop, std::optional<std::chrono::steady_clock::time_point> deadline) const;

  std::shared_ptr<Pool> pool_;
  Options options_;
};

}  // namespace tl::http
