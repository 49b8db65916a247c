/*
 * Holds encoded frames in order up to a capacity; a producer finding no room parks its frame in a
 * waiter, which takeSome moves into the queue before waking the producer.
 */
#include "outbound_queue.h"

#include <algorithm>

#include "json/json.h"

namespace tl {

bool OutboundQueue::tryPut(std::string& frame) {
  // Waiting producers also block a newcomer, so none is overtaken; on refusal frame stays intact
  // for put() to park.
  if (q_.size() >= capacity_ || !waiters_.empty()) return false;
  q_.push_back(std::move(frame));
  pushed();
  return true;
}

Task<bool> OutboundQueue::put(ClientCmd cmd, const Ctx& ctx) {
  auto frame = json::encode(cmd);
  if (!frame) co_return true;  // dropped, as a command that cannot be sent
  co_return co_await put(std::move(*frame), ctx);
}

Task<bool> OutboundQueue::put(std::string frame, const Ctx& ctx) {
  if (tryPut(frame)) co_return true;
  if (ctx->done()) co_return false;
  Waiter w(ex_, std::move(frame));
  auto pos = waiters_.insert(waiters_.end(), &w);
  CtxWatch watch(ctx, ex_, [&w] { w.wake.wake(); });
  while (!w.admitted && !ctx->done()) co_await w.wake.wait();
  // takeSome already unlinked an admitted waiter, so pos is valid only here; left listed, w would
  // dangle.
  if (!w.admitted) waiters_.erase(pos);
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
  // With capacity 4, a full queue, three waiters and max 2, two are admitted and one stays.
  while (q_.size() < capacity_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    q_.push_back(std::move(w->frame));
    w->admitted = true;
    w->wake.wake();
    admitted = true;
  }
  if (admitted) pushed();
}

}  // namespace tl
