#include "context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tl {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsWithCanceled) {
  auto c = Context::withCancel(Context::background());
  EXPECT_FALSE(c->done());
  EXPECT_FALSE(c->err());
  EXPECT_FALSE(c->waitFor(1ms));
  c->cancel();
  EXPECT_TRUE(c->done());
  ASSERT_TRUE(c->err());
  EXPECT_EQ(c->err()->text(), "context canceled");
  EXPECT_TRUE(c->err()->is(ErrorKind::Cancelled));
  c->cancel();  // a second cancel changes nothing
  EXPECT_EQ(c->err()->text(), "context canceled");
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto c = Context::withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(c->deadline());
  EXPECT_TRUE(c->waitFor(10s));
  ASSERT_TRUE(c->err());
  EXPECT_EQ(c->err()->text(), "context deadline exceeded");
  EXPECT_TRUE(c->err()->is(ErrorKind::DeadlineExceeded));

  auto past = Context::withTimeout(Context::background(), -1ms);
  EXPECT_TRUE(past->done());
  EXPECT_EQ(past->err()->text(), "context deadline exceeded");
}

TEST(Context, DeadlineRunsCallbackWithoutAnyoneWaiting) {
  auto c = Context::withTimeout(Context::background(), 10ms);
  std::atomic<bool> fired{false};
  c->onDone([&] { fired = true; });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fired && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(fired);
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withTimeout(child, 1h);
  auto sibling = Context::withCancel(parent);
  sibling->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done());
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->text(), "context canceled");

  auto late = Context::withCancel(parent);  // made after the parent ended
  EXPECT_TRUE(late->done());
}

TEST(Context, ChildTakesParentDeadline) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->waitFor(10s));
  EXPECT_EQ(child->err()->text(), "context deadline exceeded");
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto c = Context::withCancel(Context::background());
  std::thread t([&] { c->cancel(); });
  c->wait();
  EXPECT_TRUE(c->done());
  t.join();
}

TEST(Context, Callbacks) {
  auto c = Context::withCancel(Context::background());
  int ran = 0, removed = 0;
  c->onDone([&] { ++ran; });
  auto id = c->onDone([&] { ++removed; });
  EXPECT_TRUE(c->removeCallback(id));
  EXPECT_FALSE(c->removeCallback(id));
  c->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  c->cancel();
  EXPECT_EQ(ran, 1);
  // Registered after the end: runs at once.
  EXPECT_EQ(c->onDone([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 2);
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  auto parent = Context::background();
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
  std::atomic<int> ended{0}, waiting{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 500; ++j) {
        auto c = Context::withTimeout(parent, 1ms * (j % 3));
        if (j % 7 == 0) c->cancel();
        if (c->waitFor(0ms)) ++ended;
      }
      auto last = Context::withCancel(parent);
      ++waiting;
      last->wait();
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (waiting < 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  parent->cancel();
  for (auto& t : ts) t.join();
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace tl
