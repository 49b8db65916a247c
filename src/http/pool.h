// The HTTP client's connections, kept per origin (scheme, host, port and
// the proxy in between) and shared by every client made over the same pool.
//
// An exchange goes on a connection with room: an HTTP/2 one that has not
// reached the peer's stream limit, else an idle HTTP/1.1 one. Failing
// that it waits in its origin's line for one that is dialled or freed.
// An https origin's first dial decides its protocol (ALPN); until it is
// known, a burst waits for that one connection instead of dialling one
// each, and an HTTP/2 connection takes streams once the peer has said how
// many it accepts. At most kMaxIdleConnections idle HTTP/1.1 connections
// stay per origin, and any connection idle for kIdleConnectionLimit is
// closed; an origin, or a TLS session, unused for as long is forgotten.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/loop.h"
#include "http/connection.h"
#include "http/exchange.h"
#include "http/link.h"
#include "http/proxy.h"
#include "http/tls.h"

namespace tl::http {

class Pool final : public std::enable_shared_from_this<Pool>, public Connection::Listener {
 public:
  // The longest a dial (name, connection, proxy, TLS) may take.
  static constexpr std::chrono::seconds kDialTimeout{30};

  explicit Pool(const Executor& ex);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Executor& executor() const { return executor_; }

  // Sends the exchange as soon as a connection to its origin has room; its
  // failure, if any, reaches it as the exchange's error. fresh: on a
  // connection of its own, closed once the exchange ends.
  void submit(const std::shared_ptr<Exchange>& ex, bool fresh);

  // For tests and the load program: connections open now, dials made, and
  // TLS handshakes that resumed an earlier session; origins and TLS sessions
  // kept.
  std::size_t connectionsOpen() const;
  std::size_t originsKept() const { return origins_.size(); }
  // For tests: the idle limit instead of kIdleConnectionLimit.
  void setIdleLimit(std::chrono::milliseconds limit);
  std::size_t sessionsKept() const { return tls_ ? tls_->sessionsKept() : 0; }
  std::size_t dialsMade() const { return dials_; }
  std::size_t sessionsResumed() const { return resumed_; }

 private:
  enum class Protocol { Unknown, H1, H2 };
  struct Origin;

  void onRoom(Connection& c) override;
  void onGone(Connection& c) override;

  void serve(Origin& o);
  Connection* pick(Origin& o);
  void startDial(Origin& o, std::shared_ptr<Exchange> alone = nullptr);
  Task<void> dial(std::string key, std::shared_ptr<Exchange> alone);
  void dialFailed(Origin& o, const Error& why);
  // forwardingProxy: the http proxy that takes the connection's requests in
  // absolute form; null for none.
  std::unique_ptr<Connection> makeConnection(std::unique_ptr<Link> link, const ProxyAddress* forwardingProxy);
  void closeIdle(Origin& o);
  void armSweep();

  Executor executor_;
  std::shared_ptr<TlsContext> tls_;
  std::map<std::string, std::unique_ptr<Origin>> origins_;
  // Connections carrying one exchange each, closed after it.
  std::vector<std::unique_ptr<Connection>> loners_;
  std::unordered_map<Connection*, Origin*> originOf_;
  std::size_t dials_ = 0;
  std::size_t resumed_ = 0;
  std::chrono::milliseconds idleLimit_ = kIdleConnectionLimit;
  std::optional<boost::asio::steady_timer> sweep_;
  bool sweepArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tl::http
