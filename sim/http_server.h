// A scriptable HTTP/1.1 server on 127.0.0.1, for tests and the local
// simulator.
//
// Each accepted connection gets its own thread, which reads requests one
// after the other (keep-alive) and runs the handler for each; the handler
// may block. The handler answers with one of:
//   respond(...)                 a whole response with Content-Length
//   start(...), write(...), end()  a streamed response, chunked, each piece flushed
//   writeRaw(...)                bytes as they are (odd or broken responses);
//                                the connection closes after the handler
//   abort()                      closes the connection at once
// A handler that returns without answering gets a 500 response; a streamed
// response that the handler did not end is ended when it returns.
//
// Stopping (the destructor) closes the listener and every connection and
// joins all threads. A handler that waits for something must wait through
// waitClientGone() or check stopping(), so that it returns once the
// server stops.
//
// This header includes no Boost; sim/http_server_beast.h has the hooks that
// need Beast types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tl::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as sent
  HeaderList headers;  // as received: original case, in order
  std::string body;
  std::uint64_t connectionId = 0;  // 1 for the first connection accepted, then 2, ...

  // The value of the first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpServer;

namespace detail {
struct Connection;
struct ServerImpl;
ServerImpl& implOf(HttpServer& server);
}  // namespace detail

// One request and its response; given to the handler on the connection's thread.
class HttpExchange {
 public:
  HttpExchange(detail::Connection& conn, HttpRequest request, bool keepAlive);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpRequest& request() const { return request_; }

  // A whole response. Content-Length is added unless the headers have one
  // or a Transfer-Encoding (and for statuses that have no body).
  void respond(int status, HeaderList headers = {}, std::string body = {});
  // The head of a streamed response with chunked transfer encoding.
  void start(int status, HeaderList headers = {});
  // Sends one piece of a streamed response now; false when the client has
  // gone (or the server stops). An empty piece sends nothing.
  bool write(std::string_view piece);
  // Ends a streamed response.
  void end();
  // Sends bytes as they are; the connection is closed after the handler returns.
  bool writeRaw(std::string_view bytes);
  // Closes the connection at once, before or during a response.
  void abort();

  // Whether the client has closed the connection (or it was closed here).
  bool clientGone();
  // Waits until the client closes the connection or the server stops, at
  // most for limit; true when either happened.
  bool waitClientGone(std::chrono::milliseconds limit);
  // Whether the server is stopping.
  bool stopping() const;

  // Whether the connection can carry another request after this one.
  bool keepOpen() const;
  // What the server does after the handler returns: answers 500 when
  // nothing was sent, ends a started stream.
  void finish();

 private:
  enum class Phase { Idle, Streaming, Done };
  bool sendBytes(std::string_view bytes);

  detail::Connection& conn_;
  HttpRequest request_;
  bool keepAlive_;
  Phase phase_ = Phase::Idle;
  bool closeAfter_ = false;
  bool gone_ = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;

  // Listens on 127.0.0.1:port (0: a free port chosen by the system). When
  // that fails, error() tells why and port() is 0.
  explicit HttpServer(Handler handler, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The server, or why it could not listen.
  static Result<std::unique_ptr<HttpServer>> listen(Handler handler, std::uint16_t port = 0);

  const std::optional<Error>& error() const;
  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  std::uint64_t connectionsAccepted() const;

  // Closes the listener and every connection and joins all threads; the
  // destructor does it too. Safe to call more than once.
  void stop();

 private:
  friend detail::ServerImpl& detail::implOf(HttpServer& server);
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace tl::sim
