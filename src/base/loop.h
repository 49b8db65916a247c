// The event loop's building blocks. The service runs on one Boost.Asio
// io_context: every socket, timer and turn is a task on it (a C++20
// coroutine returning Task<T>). Nothing here is thread-safe unless it says
// so: a Wakeup, a CtxWatch and the tasks that use them live on the loop's
// thread.
//
// Waiting follows one pattern: a task checks its condition, and when it
// does not hold, parks on a Wakeup; whoever changes the condition wakes it.
// Cancellation is the context: a CtxWatch wakes the task (or cancels its
// operation) when the context ends, so every wait can be cut short.
//
// Coroutine parameters: a task that is spawned takes its arguments by
// value; one that is only ever awaited may take references, since the
// awaiting frame (and any temporaries of its full expression) outlives it.
// With GCC 12, a loop condition must not await ("while (co_await f(x))"):
// the frame's parameters are lost there. Await in the body instead. Nor
// should an awaited task take a class by value from a "co_return co_await"
// (GCC 12 destroys that copy twice): take it by reference, and keep the
// result in a variable before returning it.
//
// Returning an awaited result: GCC 12 loses the coroutine frame's copy of a
// temporary result in some co_return forms; where that bit, the awaited
// result goes to a named local, which is returned instead:
//   Result<void> failed = co_await failTurn(ctx, thread, err);
//   co_return failed;
// An if whose condition is an expression that awaits can be such a place:
// after "if (co_await f()) co_return 1;" the task crashes at "co_return 2;"
// when f gives false. Await into a named local before the if (a condition
// that declares its variable, "if (auto r = co_await f())", is fine). Each
// place that works around this says "see base/loop.h".
//
// Dropped results: a Result is [[nodiscard]] (base/error.h) and the build
// makes a dropped one an error. GCC 12 never applies [[nodiscard]] to a
// co_await expression, neither the result type's nor one on the awaiter's
// await_resume, so "co_await f();" as a statement passes it silently;
// clang applies the type's, and scripts/tidy fails on such a statement.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"

namespace tl {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// A task on the loop.
template <class T = void>
using Task = asio::awaitable<T>;

// Parks one task until another wakes it. A wake that comes while nobody
// waits is kept for the next wait (one, however many wakes came), so
// "check, then wait" never misses a change made in between.
class Wakeup {
 public:
  explicit Wakeup(const Executor& ex) : ch_(ex, 1) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void wake() { ch_.try_send(boost::system::error_code{}); }
  // Returns once woken; the waiting task resumes from the loop, never
  // inside wake().
  Task<void> wait() { co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
};

// Runs fn on the loop once the context ends, as long as the watch lives.
// fn runs from the loop's own dispatch (posted), never inside the call that
// ended the context, so it may touch loop objects freely; once the watch is
// destroyed (on the loop), fn does not run. The context may be ended from
// any thread.
class CtxWatch {
 public:
  CtxWatch() = default;
  CtxWatch(const Ctx& ctx, const Executor& ex, std::function<void()> fn);
  ~CtxWatch() { reset(); }
  CtxWatch(CtxWatch&& o) noexcept { *this = std::move(o); }
  CtxWatch& operator=(CtxWatch&& o) noexcept;

  // Stops watching now.
  void reset();

 private:
  struct State;
  Ctx ctx_;
  Context::CallbackId id_ = 0;
  std::shared_ptr<State> state_;
};

// Waits for the duration, or less when the context ends first: true when
// the whole time passed with the context alive.
[[nodiscard]] Task<bool> sleepFor(const Ctx& ctx, std::chrono::steady_clock::duration d);

// The small fixed pool (one thread, started on first use) for work that
// would hold the loop up for milliseconds: decoding a large answer,
// rebuilding a long history, indenting a large tool result.
asio::thread_pool& workPool();

namespace detail {
// Runs work on the work pool, then wakes done on ex's loop (posted there,
// never from the pool). The pool keeps nothing of the loop beyond that: if
// the loop's io_context is destroyed first, its destruction waits for work
// under way, work not yet started never runs, and done is not touched.
void offloadTo(const Executor& ex, std::function<void()> work, Wakeup& done);
}  // namespace detail

// Runs fn on the work pool and gives what it returned (or rethrows what it
// threw). The task waits meanwhile, so fn may use what the task owns; fn
// must touch nothing that other tasks of the loop use. The task resumes,
// and later ends, on its own loop, never on the pool's thread.
template <class F>
Task<std::invoke_result_t<F&>> offload(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  Wakeup done(ex);
  std::optional<R> result;
  std::exception_ptr error;
  detail::offloadTo(
      ex,
      [&] {
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      },
      done);
  co_await done.wait();
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace tl
