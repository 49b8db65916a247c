#include "base/context.h"

#include <boost/asio/post.hpp>

namespace tl {

Error Context::canceledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error Context::deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Ctx Context::background() {
  static Ctx bg = std::make_shared<Context>(Private{});
  return bg;
}

Ctx Context::makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline,
                       const boost::asio::any_io_executor* ex) {
  auto c = std::make_shared<Context>(Private{});
  auto pd = parent ? parent->deadline() : std::nullopt;
  bool own = deadline.has_value();
  if (pd && (!deadline || *pd <= *deadline)) {
    deadline = pd;
    own = false;  // the parent's timer ends the parent, and the parent this child
  }
  c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    auto reg = parent->onDone([weak, parent = std::weak_ptr<Context>(parent)] {
      auto child = weak.lock();
      auto p = parent.lock();
      if (child && p) {
        if (auto e = p->err()) child->end(*e);
      }
    });
    std::lock_guard lock(c->mu_);
    if (reg != 0) {
      c->parent_ = parent;
      c->parentReg_ = reg;
    }
  }
  if (own && ex && !c->done()) {
    // The timer holds only a weak reference: a context dropped before its
    // deadline just lets the timer run out.
    auto timer = std::make_shared<boost::asio::steady_timer>(*ex, *deadline);
    timer->async_wait([timer, weak = std::weak_ptr<Context>(c)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto ctx = weak.lock()) ctx->done();  // ends it: the deadline has passed
    });
    std::lock_guard lock(c->mu_);
    c->timer_ = std::move(timer);
  }
  return c;
}

Ctx Context::withCancel(const Ctx& parent) { return makeChild(parent, std::nullopt, nullptr); }

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline, const boost::asio::any_io_executor& ex) {
  return makeChild(parent, deadline, &ex);
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout, const boost::asio::any_io_executor& ex) {
  return makeChild(parent, Clock::now() + timeout, &ex);
}

Context::~Context() {
  if (parent_ && parentReg_) (void)parent_->removeCallback(parentReg_);
  dropTimer();
}

// Cancels the deadline timer from its own loop, so that the loop does not
// keep waiting for a deadline nobody needs any more.
void Context::dropTimer() {
  std::shared_ptr<boost::asio::steady_timer> t;
  {
    std::lock_guard lock(mu_);
    t = std::move(timer_);
  }
  if (t) {
    auto ex = t->get_executor();
    boost::asio::post(ex, [t = std::move(t)] { t->cancel(); });
  }
}

void Context::end(const Error& why) {
  Ctx parent;
  CallbackId reg = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
    parent = std::move(parent_);
    reg = std::exchange(parentReg_, 0);
  }
  if (parent && reg) (void)parent->removeCallback(reg);
  dropTimer();
  // One callback at a time, each taken out of the list just before it
  // runs, so that removeCallback knows whether it ran, runs or never will.
  std::unique_lock lock(mu_);
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    CallbackId id = first->first;
    std::function<void()> fn = std::move(first->second);
    callbacks_.erase(first);
    running_ = id;
    runningOn_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    callbackDone_.notify_all();
  }
}

void Context::cancel() { end(canceledError()); }

void Context::checkDeadline() const {
  if (deadline_ && Clock::now() >= *deadline_) const_cast<Context*>(this)->end(deadlineError());
}

bool Context::done() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return true;
  }
  checkDeadline();
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  done();
  std::lock_guard lock(mu_);
  return err_;
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace_hint(callbacks_.end(), id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::removeCallback(CallbackId id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // Running now: on this thread (from inside the callback) there is
  // nothing to wait for; on another, wait for it to return.
  if (running_ == id && id != 0 && runningOn_ != std::this_thread::get_id()) {
    callbackDone_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

}  // namespace tl
