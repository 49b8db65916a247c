// Running the service's tasks in tests: on this thread until a task ends
// (runTask), or on a loop thread of their own while the test looks on from
// outside (LoopThread). Every wait is bounded: a task that does not end in
// time fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/loop.h"

namespace tl::testing {

inline constexpr auto kTaskBound = std::chrono::seconds(60);

// The background context, which never ends.
inline Ctx bg() { return Context::background(); }

// Runs the loop on this thread until done() holds; aborts after the bound.
inline void runUntil(asio::io_context& loop, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration bound = kTaskBound) {
  loop.restart();
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      ADD_FAILURE() << "a task did not end within the bound";
      std::abort();  // a hang is a failure of its own; nothing after it can be trusted
    }
    loop.run_one_for(until - now);
    if (loop.stopped()) loop.restart();
  }
}

// Runs a task to its end on this thread and returns what it returned.
template <class T>
T runTask(asio::io_context& loop, Task<T> task, std::chrono::steady_clock::duration bound = kTaskBound) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T r) {
    error = e;
    if (!e) result.emplace(std::move(r));
    done = true;
  });
  runUntil(loop, [&] { return done; }, bound);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runTask(asio::io_context& loop, Task<void> task, std::chrono::steady_clock::duration bound = kTaskBound) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  runUntil(loop, [&] { return done; }, bound);
  if (error) std::rethrow_exception(error);
}

// One loop per test thread, for tests whose helpers cannot carry one (a
// table of captureless lambdas, say). It lives until the thread ends.
inline asio::io_context& testLoop() {
  thread_local asio::io_context loop{1};
  return loop;
}

// Runs a task to its end on this thread's test loop.
template <class T>
T run(Task<T> task) {
  return runTask(testLoop(), std::move(task));
}

// A loop running on a thread of its own until stop(); the test talks to it
// through call() and spawn(). Objects that live on the loop must be
// destroyed after stop() (or on the loop itself).
class LoopThread {
 public:
  LoopThread() : guard_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& loop() { return loop_; }
  Executor executor() { return loop_.get_executor(); }

  // Runs fn on the loop and waits for it.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    asio::post(loop_, [&task] { task(); });
    if (f.wait_for(kTaskBound) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not run a call within the bound";
      std::abort();
    }
    return f.get();
  }

  // Starts a task on the loop; the future gives its result.
  template <class T>
  std::future<T> spawn(Task<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_future);
  }

  // Waits for a spawned task's future within the bound.
  template <class T>
  static T get(std::future<T>& f, std::chrono::steady_clock::duration bound = kTaskBound) {
    if (f.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "a task did not end within the bound";
      std::abort();
    }
    return f.get();
  }

  // Lets the loop run out of work and joins it (tasks still waiting on
  // something that never comes keep it running: cancel them first).
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    loop_.stop();
    thread_.join();
  }

 private:
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace tl::testing
