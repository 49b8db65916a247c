// A connection of the HTTP client's pool, as the pool sees it: HTTP/1.1
// (one exchange at a time) or HTTP/2 (streams up to the peer's limit).
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "http/exchange.h"

namespace tl::http {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // The pool, told when a connection can take exchanges again and when it
  // has gone. Neither is told from inside a call the pool made.
  class Listener {
   public:
    virtual void onRoom(Connection& c) = 0;
    virtual void onGone(Connection& c) = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~Connection() { *alive_ = false; }

  // Carries an exchange; only while room() > 0.
  virtual void start(std::shared_ptr<Exchange> ex) = 0;
  // How many more exchanges it takes now (0 for an HTTP/2 connection whose
  // peer has not told its limit yet).
  virtual std::size_t room() const = 0;
  // Exchanges it carries now.
  virtual std::size_t active() const = 0;
  // Whether it takes no more exchanges, ever (closed, or told to go away).
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual bool multiplexed() const = 0;
  // Closes it now; the exchanges it carries fail. The listener is not told.
  virtual void close() = 0;
  // Why it failed before it could carry anything (an HTTP/2 peer that never
  // became ready counts as a failed dial).
  [[nodiscard]] virtual std::optional<Error> earlyFailure() const { return std::nullopt; }

  // Since when it has carried nothing.
  Clock::time_point idleSince = Clock::now();
  // Exchanges it has carried: from the second on, one that fails before any
  // byte of its answer may go again on another connection.
  std::size_t carried = 0;

 protected:
  // False once the connection is gone: for steps posted to the loop.
  std::shared_ptr<bool> aliveToken() const { return alive_; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tl::http
