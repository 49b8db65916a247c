// The admin endpoint: a small HTTP/1.1 server on the service's loop that
// answers GET requests (health and metrics) from a handler. Every read and
// write is asynchronous and bounded in size and time, so neither a large
// request nor a slow client can hold the loop or a turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/loop.h"

namespace tl::admin {

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Answers one GET request for its target (path and query as sent); runs on
// the loop and must return at once. Other methods are answered 404 without
// it.
using Handler = std::function<Reply(std::string_view target)>;

struct ListenAddress {
  std::string host;  // a numeric address; "" listens on every IPv4 interface
  std::uint16_t port = 0;
};

// "HOST:PORT", "[V6]:PORT" or ":PORT"; HOST is numeric or "localhost" (no
// name lookup). Error: admin_listen "X": want HOST:PORT with a numeric host.
[[nodiscard]] Result<ListenAddress> parseListen(std::string_view text);

class Server {
 public:
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxRequestsPerConnection = 100;
  // Request line and headers together.
  static constexpr std::size_t kMaxHeaderBytes = 8 << 10;
  static constexpr std::chrono::seconds kReadTimeout{10};
  static constexpr std::chrono::seconds kWriteTimeout{5};

  // Binds and listens at once (so the port is known); serves from start().
  // Error: "listen ADDRESS: reason", or parseListen's.
  [[nodiscard]] static Result<std::unique_ptr<Server>> create(const Executor& ex, std::string_view listen, Handler handler);
  // Closes the listener and every connection; on the loop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:9464" (the real port when 0 was asked).
  const std::string& address() const;
  // Starts accepting connections.
  void start();

  // The listener and the connections' shared state (admin_server.cc).
  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::admin
