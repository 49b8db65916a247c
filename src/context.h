// Cancellation contexts: a context ends when it is cancelled, when its
// deadline passes or when its parent ends. Every blocking call takes one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"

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
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled"; does nothing once it has ended.
  void cancel();

  bool done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  void wait() const;
  // Wait until the context ends or the time passes; true when it has ended.
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  bool waitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it; at once,
  // on this thread, when it has already ended (then the id is 0).
  CallbackId onDone(std::function<void()> fn);
  // Forgets a callback that has not run; false when it ran, runs or is unknown.
  bool removeCallback(CallbackId id);

  static Error canceledError();
  static Error deadlineError();

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void end(const Error& why);
  void checkDeadline() const;
  static Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextId_ = 1;
  // The registration of this context on its parent, and the deadline timer.
  Ctx parent_;
  CallbackId parentReg_ = 0;
  std::uint64_t timerId_ = 0;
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
