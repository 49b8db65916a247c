/*
 * Ends a context once, for the first of three causes: a cancel, a passed deadline or the end of
 * its parent. end() records the error under the lock, wakes the waiters, unhooks the context from
 * its parent and timer, then runs the callbacks; a child is one such callback on its parent, so an
 * end travels down the tree. A single detached thread watches deadlines, and any query of a
 * context also checks the clock itself. Children hold their parent strongly, while parent and
 * timer hold them weakly.
 */
#include "context.h"

#include <map>
#include <thread>

namespace tl {

namespace {

// One thread ends contexts whose deadline has passed. It is never stopped:
// the process may exit while contexts are still pending.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed
    return *t;
  }

  // The id makes keys unique, so two contexts with the same deadline both stay in the map. The
  // thread is woken only when the new entry becomes the earliest, because otherwise its current
  // sleep already ends soon enough.
  std::uint64_t add(Context::Clock::time_point when, std::weak_ptr<Context> c) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++nextId_;
    bool first = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, id), std::move(c));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    } else if (first) {
      cv_.notify_one();
    }
    return id;
  }

  void remove(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> w = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // done() may run callbacks and reach remove(), which takes this same mutex, so the lock must
      // be dropped first. A last reference released here also runs the destructor unlocked.
      lock.unlock();
      if (auto c = w.lock()) c->done();  // done() ends a context past its deadline
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, std::weak_ptr<Context>> queue_;
  std::uint64_t nextId_ = 0;
  bool started_ = false;
};

}  // namespace

Error Context::canceledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error Context::deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Ctx Context::background() {
  static Ctx bg = std::make_shared<Context>(Private{});
  return bg;
}

Ctx Context::makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>(Private{});
  auto pd = parent ? parent->deadline() : std::nullopt;
  // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left gets 5 s.
  if (pd && (!deadline || *pd <= *deadline)) deadline = pd;
  c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    // If the parent has already ended, the callback runs right here, the child comes back ended
    // and the id is 0, so there is nothing to unhook later.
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
  // done() also catches a deadline already in the past, such as a zero timeout, and such a context
  // never enters the timer.
  if (deadline && !c->done()) {
    auto id = DeadlineTimer::instance().add(*deadline, c);
    std::lock_guard lock(c->mu_);
    // The context may have ended since the check above; end() then found no timer id to remove, so
    // the entry is taken out here.
    if (!c->err_) c->timerId_ = id;
    else DeadlineTimer::instance().remove(*deadline, id);
  }
  return c;
}

Ctx Context::withCancel(const Ctx& parent) { return makeChild(parent, std::nullopt); }

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) { return makeChild(parent, deadline); }

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

Context::~Context() {
  // end() zeroes both ids when it unhooks a context, so this is for registrations still in place.
  if (parent_ && parentReg_) parent_->removeCallback(parentReg_);
  if (timerId_ && deadline_) DeadlineTimer::instance().remove(*deadline_, timerId_);
}

void Context::end(const Error& why) {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  Ctx parent;
  CallbackId reg = 0;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
    callbacks.swap(callbacks_);
    parent = std::move(parent_);
    reg = std::exchange(parentReg_, 0);
    timer = std::exchange(timerId_, 0);
  }
  cv_.notify_all();
  if (parent && reg) parent->removeCallback(reg);
  if (timer && deadline_) DeadlineTimer::instance().remove(*deadline_, timer);
  // Run without the lock, so a callback may query this context or remove callbacks from it without
  // deadlock.
  for (auto& [id, fn] : callbacks) fn();
}

void Context::cancel() { end(canceledError()); }

void Context::checkDeadline() const {
  // Ending from a const query means a caller sees the deadline on time even if the timer thread is
  // late; the callbacks then run on the caller's thread.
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
  // Called for its effect: it turns a passed deadline into the error read below.
  done();
  std::lock_guard lock(mu_);
  return err_;
}

void Context::wait() const {
  if (deadline_) {
    waitUntil(*deadline_);
    if (!done()) wait();
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

bool Context::waitUntil(Clock::time_point t) const {
  Clock::time_point until = t;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return err_.has_value(); });
    if (err_) return true;
  }
  return done();
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // The check and the insertion share one lock, so a callback is either in the list end() swaps
  // out or runs here, never lost between them.
  fn();
  return 0;
}

bool Context::removeCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace tl
