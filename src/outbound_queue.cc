#include "outbound_queue.h"

#include <algorithm>

namespace tl {

bool OutboundQueue::tryPut(ClientCmd& cmd) {
  if (q_.size() >= capacity_ || !waiters_.empty()) return false;
  q_.push_back(std::move(cmd));
  pushed();
  return true;
}

Task<bool> OutboundQueue::put(ClientCmd cmd, const Ctx& ctx) {
  if (tryPut(cmd)) co_return true;
  if (ctx->done()) co_return false;
  Waiter w(ex_, std::move(cmd));
  auto pos = waiters_.insert(waiters_.end(), &w);
  CtxWatch watch(ctx, ex_, [&w] { w.wake.wake(); });
  while (!w.admitted && !ctx->done()) co_await w.wake.wait();
  if (!w.admitted) waiters_.erase(pos);
  co_return w.admitted;
}

void OutboundQueue::takeSome(std::vector<ClientCmd>& out, std::size_t max) {
  std::size_t n = std::min(max, q_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  // The room goes to the producers in line, oldest first.
  bool admitted = false;
  while (q_.size() < capacity_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    q_.push_back(std::move(w->cmd));
    w->admitted = true;
    w->wake.wake();
    admitted = true;
  }
  if (admitted) pushed();
}

}  // namespace tl
