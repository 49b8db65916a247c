#include "base/loop.h"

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
  if (ctx_ && id_ != 0) ctx_->removeCallback(id_);
  ctx_.reset();
  id_ = 0;
  state_.reset();
}

asio::thread_pool& workPool() {
  static asio::thread_pool pool(1);
  return pool;
}

Task<bool> sleepFor(const Ctx& ctx, std::chrono::steady_clock::duration d) {
  if (ctx->done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  CtxWatch watch(ctx, ex, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ctx->done();
}

Task<void> waitDone(const Ctx& ctx) {
  if (ctx->done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  Wakeup w(ex);
  CtxWatch watch(ctx, ex, [&w] { w.wake(); });
  while (!ctx->done()) co_await w.wait();
}

}  // namespace tl
