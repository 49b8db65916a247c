/*
 * Checks how contexts end: by cancel, by a deadline timer on an asio loop, or through their
 * parent, and what their callbacks and waiting tasks see when that happens. Timers need a running
 * loop, so tests that wait for one drive a local io_context, while cancel takes effect at once and
 * may come from another thread. Several tests race threads on purpose to pin down the guarantees
 * around removal and shutdown. The 10s limits are only generous bounds against hanging, not
 * expected times.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/loop.h"
#include "loop_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// Waits until the context ends.
Task<void> waitDone(const Ctx& ctx) {
  if (ctx->done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Declared before watch, so it is destroyed after it and the callback's reference to w holds for
  // as long as the watch exists. The loop tests done() again before waiting, which covers a
  // context that ended between the first check and the watch.
  Wakeup w(ex);
  CtxWatch watch(ctx, ex, [&w] { w.wake(); });
  while (!ctx->done()) co_await w.wait();
}

TEST(Context, CancelEndsWithCanceled) {
  auto c = Context::withCancel(Context::background());
  EXPECT_FALSE(c->done());
  EXPECT_FALSE(c->err());
  c->cancel();
  EXPECT_TRUE(c->done());
  ASSERT_TRUE(c->err());
  EXPECT_EQ(c->err()->text(), "context canceled");
  EXPECT_TRUE(c->err()->is(ErrorKind::Cancelled));
  c->cancel();  // a second cancel changes nothing
  EXPECT_EQ(c->err()->text(), "context canceled");
  // Ending a child leaves the background context it was made from untouched.
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  asio::io_context loop;
  auto c = Context::withTimeout(Context::background(), 20ms, loop.get_executor());
  ASSERT_TRUE(c->deadline());
  // Nobody looks at the context: its timer on the loop ends it, callbacks and all.
  std::atomic<bool> fired{false};
  c->onDone([&] { fired = true; });
  testing::runUntil(loop, [&] { return fired.load(); });
  ASSERT_TRUE(c->err());
  EXPECT_EQ(c->err()->text(), "context deadline exceeded");
  EXPECT_TRUE(c->err()->is(ErrorKind::DeadlineExceeded));

  // A timeout already in the past ends the context on creation; the loop is not run again before
  // these checks.
  auto past = Context::withTimeout(Context::background(), -1ms, loop.get_executor());
  EXPECT_TRUE(past->done());
  EXPECT_EQ(past->err()->text(), "context deadline exceeded");
}

TEST(Context, EndedOrDroppedDeadlinesDoNotKeepTheLoopBusy) {
  asio::io_context loop;
  auto cancelled = Context::withTimeout(Context::background(), 1h, loop.get_executor());
  cancelled->cancel();
  { auto dropped = Context::withTimeout(Context::background(), 1h, loop.get_executor()); }
  auto t0 = std::chrono::steady_clock::now();
  // run() returns only when no work is pending, so a leftover one-hour timer would hold it far
  // past the 10s limit.
  loop.run();  // returns once the two timers are gone
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  asio::io_context loop;
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withTimeout(child, 1h, loop.get_executor());
  auto sibling = Context::withCancel(parent);
  // Cancelling one child must reach neither its parent nor the other children.
  sibling->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done());
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  // The grandchild reports the cancel that came down from the parent, not its own one-hour
  // deadline.
  EXPECT_EQ(grandchild->err()->text(), "context canceled");

  auto late = Context::withCancel(parent);  // made after the parent ended
  EXPECT_TRUE(late->done());
}

TEST(Context, ChildTakesParentDeadline) {
  asio::io_context loop;
  auto parent = Context::withTimeout(Context::background(), 20ms, loop.get_executor());
  auto child = Context::withTimeout(parent, 1h, loop.get_executor());
  ASSERT_TRUE(child->deadline());
  // The earlier deadline wins: 20ms from the parent against the child's own hour.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  runTask(loop, waitDone(child));
  EXPECT_EQ(child->err()->text(), "context deadline exceeded");
}

TEST(Context, Callbacks) {
  auto c = Context::withCancel(Context::background());
  int ran = 0, removed = 0;
  c->onDone([&] { ++ran; });
  auto id = c->onDone([&] { ++removed; });
  EXPECT_TRUE(c->removeCallback(id));
  // The id is spent after the first removal, so a second one reports false.
  EXPECT_FALSE(c->removeCallback(id));
  c->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  c->cancel();
  EXPECT_EQ(ran, 1);
  // Registered after the end: runs at once.
  EXPECT_EQ(c->onDone([&] { ++ran; }), 0u);
  // Went from 1 to 2 inside onDone itself; the returned 0 means there is no callback left to
  // remove.
  EXPECT_EQ(ran, 2);
}

TEST(Context, RemovingARunningCallbackWaitsForIt) {
  // The context ends on one thread while another removes the callback that
  // is running: removeCallback returns only once it has returned, so what
  // the callback touches may be destroyed right after.
  for (int round = 0; round < 200; ++round) {
    auto c = Context::withCancel(Context::background());
    std::atomic<bool> entered{false};
    auto state = std::make_unique<std::atomic<int>>(0);
    auto* s = state.get();
    auto id = c->onDone([&entered, s] {
      entered = true;
      // Keeps the callback running long enough for the removal to overlap it. Even rounds wait
      // until it has been entered, while odd rounds let the removal race the cancel and perhaps
      // win.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      s->store(1);
    });
    std::thread ender([&] { c->cancel(); });
    while (!entered && round % 2 == 0) std::this_thread::yield();
    bool notRun = c->removeCallback(id);
    if (!notRun) {
      EXPECT_EQ(s->load(), 1);  // it ran, and it has finished
    }
    // Freed before ender is joined, so only the promise of removeCallback keeps the callback from
    // writing to dead memory.
    state.reset();
    ender.join();
  }
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  auto parent = Context::background();
  // Lives outside the inner scope so that it can still be inspected once the guard is gone.
  Ctx child;
  {
    child = Context::withCancel(parent);
    CancelGuard g(child);
  }
  EXPECT_TRUE(child->done());
}

TEST(Context, ConcurrentChildrenAndCancel) {
  auto parent = Context::withCancel(Context::background());
  std::vector<std::thread> ts;
  std::atomic<int> ended{0}, ready{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      asio::io_context loop;
      for (int j = 0; j < 500; ++j) {
        // Timeouts cycle through 0, 1 and 2ms, so children are created, expire and are dropped
        // while other threads do the same under one parent.
        auto c = Context::withTimeout(parent, 1ms * (j % 3), loop.get_executor());
        if (j % 7 == 0) c->cancel();
        if (c->done()) ++ended;
      }
      // Made under the shared parent with no deadline, so only the parent's cancel can end this
      // wait.
      auto last = Context::withCancel(parent);
      ++ready;
      testing::runTask(loop, waitDone(last));
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ready < 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Sent once all eight threads have reported ready, or after 10s.
  parent->cancel();
  for (auto& t : ts) t.join();
  // Every seventh child is cancelled before it is counted, 72 of the 500 in each thread, so the
  // total cannot be zero.
  EXPECT_GT(ended.load(), 0);
}

TEST(Loop, SleepAndWakeupsEndWithTheContext) {
  asio::io_context loop;
  auto c = Context::withCancel(Context::background());
  EXPECT_TRUE(runTask(loop, sleepFor(c, 1ms)));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c->cancel();  // from another thread: the sleeping task still wakes at once
  });
  auto t0 = std::chrono::steady_clock::now();
  // False tells the caller that the context ended the sleep; the full 1ms sleep above returned
  // true.
  EXPECT_FALSE(runTask(loop, sleepFor(c, 1h)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  canceller.join();

  // A wake that comes before the wait is kept for it.
  Wakeup w(loop.get_executor());
  w.wake();
  // Waking twice before anyone waits must do no harm; the single wait below still returns.
  w.wake();
  runTask(loop, w.wait());
}

}  // namespace
}  // namespace tl
