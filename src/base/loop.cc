#include "base/loop.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tl {

struct CtxWatch::State {
  std::function<void()> fn;
  bool active = true;  // loop thread only
};

CtxWatch::CtxWatch(const Ctx& ctx, const Executor& ex, std::function<void()> fn)
    : ctx_(ctx), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  // The callback may run on any thread: it only posts, and the posted step
  // checks that the watch still lives.
  id_ = ctx_->onDone([s = state_, ex] {
    asio::post(ex, [s] {
      if (!s->active) return;
      s->active = false;
      if (s->fn) s->fn();
    });
  });
}

CtxWatch& CtxWatch::operator=(CtxWatch&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
    state_ = std::move(o.state_);
  }
  return *this;
}

void CtxWatch::reset() {
  if (state_) {
    state_->active = false;
    state_->fn = nullptr;
  }
  if (ctx_ && id_ != 0) (void)ctx_->removeCallback(id_);
  ctx_.reset();
  id_ = 0;
  state_.reset();
}

asio::thread_pool& workPool() {
  static asio::thread_pool pool(1);
  return pool;
}

namespace {

// What the pool's jobs for one io_context share with it. The context's
// destruction shuts its services down before it destroys the handlers it
// still holds (the waiting tasks among them): this one then marks the
// context gone and waits for the jobs under way, so that none runs on with
// a task's state or posts to a context that is going.
struct OffloadState {
  std::mutex mu;
  std::condition_variable idle;
  bool gone = false;    // guarded by mu
  int running = 0;      // jobs under way, guarded by mu
};

class OffloadService : public asio::execution_context::service {
 public:
  // Asio finds the service by this member, so it keeps Asio's name.
  static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

  explicit OffloadService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<OffloadState>()) {}

  const std::shared_ptr<OffloadState>& state() const { return state_; }

 private:
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->gone = true;
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

  std::shared_ptr<OffloadState> state_;
};

}  // namespace

void detail::offloadTo(const Executor& ex, std::function<void()> work, Wakeup& done) {
  auto& ctx = asio::query(ex, asio::execution::context);
  std::shared_ptr<OffloadState> state = asio::use_service<OffloadService>(ctx).state();
  asio::post(workPool(), [state = std::move(state), work = std::move(work), target = std::optional<Executor>(ex),
                          &done]() mutable {
    {
      std::lock_guard lock(state->mu);
      if (state->gone) return;
      ++state->running;
    }
    work();
    work = nullptr;
    std::lock_guard lock(state->mu);
    if (!state->gone) asio::post(*target, [&done] { done.wake(); });
    target.reset();  // the pool keeps no executor of the loop past this point
    --state->running;
    state->idle.notify_all();
  });
}

Task<bool> sleepFor(const Ctx& ctx, std::chrono::steady_clock::duration d) {
  if (ctx->done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  CtxWatch watch(ctx, ex, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ctx->done();
}

}  // namespace tl
