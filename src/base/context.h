// Cancellation contexts: a context ends when it is cancelled, when its
// deadline passes or when its parent ends. Every operation that waits
// takes one, and its end cuts the wait short.
//
// Thread safety: every method may be called from any thread. Callbacks run
// on the thread that ends the context (for a deadline, the loop that owns
// its timer); once removeCallback returns, the callback is not running and
// never will.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"

namespace tl {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that never ends.
  static Ctx background();
  // A child that ends when cancel() is called or the parent ends.
  static Ctx withCancel(const Ctx& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  // The deadline is fired by a timer on the executor's loop (dropped as
  // soon as the context ends or goes); done() also notices a passed
  // deadline by itself. The context must not outlive that loop's io_context.
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline, const boost::asio::any_io_executor& ex);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout, const boost::asio::any_io_executor& ex);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled"; does nothing once it has ended.
  void cancel();

  bool done() const;  // also ends a context whose deadline has passed
  // Why the context ended: "context canceled" or "context deadline exceeded".
  [[nodiscard]] std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs fn once when the context ends, on the thread that ends it; at once,
  // on this thread, when it has already ended (then the id is 0). fn must
  // not block.
  CallbackId onDone(std::function<void()> fn);
  // Forgets a callback. True when it had not run; false when it ran or is
  // unknown. When it is running on another thread at the time, this waits
  // until it has returned.
  [[nodiscard]] bool removeCallback(CallbackId id);

  static Error canceledError();
  static Error deadlineError();

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void end(const Error& why);
  void checkDeadline() const;
  void dropTimer();
  static Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline,
                       const boost::asio::any_io_executor* ex);

  mutable std::mutex mu_;
  std::condition_variable callbackDone_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  // By id, so that registration order is kept and removal is cheap with
  // thousands registered (every transfer and waiting task of a busy loop).
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  // The callback that end() is running, and the thread running it.
  CallbackId running_ = 0;
  std::thread::id runningOn_;
  // The registration of this context on its parent.
  Ctx parent_;
  CallbackId parentReg_ = 0;
  // The timer that fires this context's own deadline.
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

// Cancels a context when the guard goes out of scope (the "defer cancel()" of a child).
class CancelGuard {
 public:
  explicit CancelGuard(Ctx c) : c_(std::move(c)) {}
  ~CancelGuard() {
    if (c_) c_->cancel();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Ctx c_;
};

}  // namespace tl
