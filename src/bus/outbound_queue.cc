#include "bus/outbound_queue.h"

#include <algorithm>
#include <chrono>

namespace tl::bus {

bool OutboundQueue::tryPut(std::string& frame) {
  if (q_.size() >= capacity_ || first_ != nullptr) return false;
  q_.push_back(std::move(frame));
  pushed();
  return true;
}

Task<bool> OutboundQueue::put(std::string frame, const Ctx& ctx) {
  if (tryPut(frame)) co_return true;
  if (ctx->done()) co_return false;
  std::unique_ptr<Wakeup> wakeup;
  if (spare_.empty()) {
    wakeup = std::make_unique<Wakeup>(ex_);
  } else {
    wakeup = std::move(spare_.back());
    spare_.pop_back();
  }
  const auto parked = observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  Waiter w(std::move(wakeup), std::move(frame), ctx.get());
  link(&w);
  watchFor(ctx);
  while (!w.admitted && !ctx->done()) co_await w.wakeup->wait();
  if (!w.admitted) unlink(&w);
  unwatch(ctx.get());
  spare_.push_back(std::move(w.wakeup));  // a wake still pending in it only makes a later wait look once more
  if (observer_ && w.admitted) observer_->producerWaited(std::chrono::steady_clock::now() - parked);
  co_return w.admitted;
}

void OutboundQueue::takeSome(std::vector<std::string>& out, std::size_t max) {
  std::size_t n = std::min(max, q_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  // The room goes to the producers in line, oldest first.
  bool admitted = false;
  while (q_.size() < capacity_ && first_ != nullptr) {
    Waiter* w = first_;
    unlink(w);
    q_.push_back(std::move(w->frame));
    w->admitted = true;
    w->wakeup->wake();
    admitted = true;
  }
  if (admitted) pushed();
}

void OutboundQueue::link(Waiter* w) {
  w->prev = last_;
  w->next = nullptr;
  if (last_) {
    last_->next = w;
  } else {
    first_ = w;
  }
  last_ = w;
  ++waiting_;
}

void OutboundQueue::unlink(Waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    first_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    last_ = w->prev;
  }
  w->prev = w->next = nullptr;
  --waiting_;
}

void OutboundQueue::watchFor(const Ctx& ctx) {
  for (auto& w : watches_) {
    if (w.ctx == ctx.get()) {
      ++w.waiters;
      return;
    }
  }
  Context* c = ctx.get();
  watches_.push_back(Watch{c, 1, CtxWatch(ctx, ex_, [this, c] {
                                    for (Waiter* w = first_; w; w = w->next) {
                                      if (w->ctx == c) w->wakeup->wake();
                                    }
                                  })});
}

void OutboundQueue::unwatch(Context* ctx) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->ctx == ctx && --it->waiters == 0) {
      watches_.erase(it);
      return;
    }
  }
}

}  // namespace tl::bus
