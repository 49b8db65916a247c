/*
 * Moves frames from producers to the writer within a fixed capacity that counts queued frames and
 * kept places together. A producer that finds no room parks in a linked line. takeSome() and
 * reservations given back free room and call admitWaiting(), which queues the producer's frame for
 * it and wakes it. When the context ends first, the parked producer takes itself out of the line.
 */
#include "bus/outbound_queue.h"

#include <algorithm>
#include <chrono>

namespace tl::bus {

bool OutboundQueue::tryPut(std::string& frame) {
  // hasRoom() also refuses while anyone is in line, so a newcomer can't overtake. The frame is
  // moved only after this check, and put() relies on that to park it intact.
  if (!hasRoom()) return false;
  q_.push_back(std::move(frame));
  pushed();
  return true;
}

Task<bool> OutboundQueue::put(std::string frame, const Ctx& ctx) {
  if (tryPut(frame)) co_return true;
  if (ctx->done()) co_return false;
  Waiter w(nullptr, std::move(frame), ctx.get());
  co_return co_await park(w, ctx);
}

Task<std::optional<OutboundQueue::Reservation>> OutboundQueue::reserve(const Ctx& ctx) {
  if (hasRoom()) {
    ++reserved_;
    co_return Reservation(this);
  }
  if (ctx->done()) co_return std::nullopt;
  Waiter w(nullptr, std::string(), ctx.get());
  w.placeOnly = true;
  if (!co_await park(w, ctx)) co_return std::nullopt;
  // admitWaiting() has already counted this place in reserved_.
  co_return Reservation(this);
}

Task<bool> OutboundQueue::park(Waiter& w, const Ctx& ctx) {
  if (spare_.empty()) {
    w.wakeup = std::make_unique<Wakeup>(ex_);
  } else {
    w.wakeup = std::move(spare_.back());
    spare_.pop_back();
  }
  const auto parked = observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  link(&w);
  watchFor(ctx);
  while (!w.admitted && !ctx->done()) co_await w.wakeup->wait();
  // An admitted waiter was unlinked by admitWaiting(). Admission wins even if the context has
  // ended too, since the frame or place is already counted.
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
  admitWaiting();
}

void OutboundQueue::admitWaiting() {
  bool admitted = false;
  // With capacity 256, 250 queued and 4 reserved, two waiters get in.
  while (q_.size() + reserved_ < capacity_ && first_ != nullptr) {
    Waiter* w = first_;
    unlink(w);
    if (w->placeOnly) {
      ++reserved_;
    } else {
      q_.push_back(std::move(w->frame));
      admitted = true;
    }
    w->admitted = true;
    w->wakeup->wake();
  }
  // One wake covers the whole batch; places alone give the writer nothing to send.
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
  // The callback leaves the line unchanged: each woken task sees the ended context in park() and
  // unlinks itself.
  watches_.push_back(Watch{c, 1, CtxWatch(ctx, ex_, [this, c] {
                                    for (Waiter* w = first_; w; w = w->next) {
                                      if (w->ctx == c) w->wakeup->wake();
                                    }
                                  })});
}

void OutboundQueue::unwatch(Context* ctx) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    // The last waiter with a context removes its watch.
    if (it->ctx == ctx && --it->waiters == 0) {
      watches_.erase(it);
      return;
    }
  }
}

}  // namespace tl::bus
