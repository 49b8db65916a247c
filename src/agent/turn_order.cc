/*
 * Keeps one line of turns per thread and lets only the front one run. The lines point at nodes
 * that the tickets own, so a node has to leave its line before it is freed.
 */
#include "agent/turn_order.h"

#include <algorithm>

namespace tl::agent {

TurnOrder::Ticket& TurnOrder::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // Gives up the current place first; otherwise its node would be freed while still in line.
    release();
    order_ = std::exchange(o.order_, nullptr);
    thread_ = std::move(o.thread_);
    node_ = std::move(o.node_);
  }
  return *this;
}

Task<bool> TurnOrder::Ticket::wait(const Ctx& ctx) {
  if (!node_) co_return false;
  if (node_->first) co_return true;
  Node* n = node_.get();
  // Wakes the loop below when the context ends, so that it checks again.
  CtxWatch watch(ctx, order_->ex_, [n] { n->wake.wake(); });
  while (!n->first && !ctx->done()) co_await n->wake.wait();
  // A turn that became first as the context ended still counts as served.
  co_return n->first;
}

void TurnOrder::Ticket::release() {
  if (!node_) return;
  order_->leave(thread_, node_.get());
  node_.reset();
  order_ = nullptr;
}

TurnOrder::Ticket TurnOrder::enter(const std::string& thread) {
  Ticket t;
  t.order_ = this;
  t.thread_ = thread;
  t.node_ = std::make_unique<Node>(ex_);
  Line& line = lines_[thread];
  t.node_->first = line.empty();
  line.push_back(t.node_.get());
  ++turns_;
  return t;
}

std::size_t TurnOrder::inLine(const std::string& thread) const {
  auto it = lines_.find(thread);
  return it == lines_.end() ? 0 : it->second.size();
}

void TurnOrder::leave(const std::string& thread, Node* node) {
  auto it = lines_.find(thread);
  if (it == lines_.end()) return;
  Line& line = it->second;
  // Served or not, this place is done: a ticket dropped before its turn
  // lets the ones after it through.
  auto pos = std::find(line.begin(), line.end(), node);
  if (pos == line.end()) return;
  bool wasFirst = pos == line.begin();
  line.erase(pos);
  --turns_;
  if (line.empty()) {
    lines_.erase(it);
    return;
  }
  if (wasFirst) {
    // Set before the wake because wait checks the flag again. In a line A, B, C, B leaving wakes
    // no one; A leaving then lets C through.
    line.front()->first = true;
    line.front()->wake.wake();
  }
}

}  // namespace tl::agent
