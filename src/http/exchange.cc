/*
 * Keeps the state of one request between the carrier that delivers its answer and the reader that
 * consumes it. The carrier reports the head, the bytes and the end; the reader starts the flow and
 * releases holds, which asks the carrier to resume. Finish, failure, context, timers and reader
 * all compete to set one stop value, and the first wins. Each end drops the timers, the context
 * watch and the carrier before waking whoever waits.
 */
#include "http/exchange.h"

#include <fmt/format.h>

namespace tl::http {

Exchange::Exchange(const Executor& ex, Request request, Target target, Traffic* traffic)
    : executor_(ex), request_(std::move(request)), target_(std::move(target)), traffic_(traffic), wake_(ex) {}

Exchange::~Exchange() = default;

void Exchange::gotHead(Response head) {
  head_ = std::move(head);
  // HTTP/2 answers carry no reason phrase, so the standard one fills in.
  if (head_.statusText.empty()) head_.statusText = std::string(statusText(head_.status));
  haveHead_ = true;
  wake_.wake();
}

void Exchange::received(std::size_t bytes) {
  receivedAny_ = true;
  if (traffic_) traffic_->received += bytes;
  if (idleTimer_) lastByte_ = Clock::now();
}

std::size_t Exchange::take(std::string_view piece) {
  // If the consumer takes 4 of 10 bytes, this returns 4 and sets the hold; the carrier keeps the
  // other 6 until release().
  const std::size_t used = consumer_(piece);
  if (used < piece.size()) {
    held_ = true;
    wake_.wake();
  }
  return used;
}

void Exchange::finish() {
  if (stop_ != Stop::None) return;
  stop_ = Stop::Finished;
  deadline_.reset();
  idleTimer_.reset();
  watch_.reset();
  carrier_ = nullptr;
  wake_.wake();
}

void Exchange::fail(Error why, bool unprocessed) {
  if (stop_ != Stop::None) return;
  stop_ = Stop::Failed;
  failure_ = std::move(why);
  // Once a byte of the answer has come, the peer has seen the request, so the carrier's claim is
  // overruled and the request does not count as unprocessed.
  unprocessed_ = unprocessed && !receivedAny_;
  deadline_.reset();
  idleTimer_.reset();
  watch_.reset();
  carrier_ = nullptr;
  wake_.wake();
}

void Exchange::abort(Stop why) {
  if (stop_ != Stop::None) return;
  stop_ = why;
  deadline_.reset();
  idleTimer_.reset();
  watch_.reset();
  Carrier* c = carrier_;
  // Detached before the call, so the carrier sees an exchange already ended and without a carrier.
  // finish() and fail() make no such call, as they are the carrier's own reports.
  carrier_ = nullptr;
  if (c) c->abandon(*this);
  wake_.wake();
}

std::optional<Error> Exchange::error() const {
  switch (stop_) {
    case Stop::None:
    case Stop::Finished:
    // A reader that stops early has chosen to, so this is no error.
    case Stop::Reader:
      return std::nullopt;
    case Stop::Failed:
      return failure_;
    case Stop::Context:
      return ctx_ ? ctx_->err().value_or(Context::canceledError()) : Context::canceledError();
    case Stop::Timeout:
      return Error(haveHead_ ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                             : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrorKind::DeadlineExceeded);
    case Stop::Idle:
      return Error(fmt::format("no data received for {}ms", idleLimit_.count()), ErrorKind::DeadlineExceeded);
  }
  return std::nullopt;
}

void Exchange::arm(const Ctx& ctx, std::optional<Clock::time_point> deadline, std::chrono::milliseconds idleLimit) {
  ctx_ = ctx;
  watch_ = CtxWatch(ctx, executor_, [this] { abort(Stop::Context); });
  if (deadline) {
    deadline_.emplace(executor_, *deadline);
    // The weak pointer keeps a pending timer from prolonging the exchange's life.
    deadline_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort(Stop::Timeout);
    });
  }
  // A limit of zero or less leaves the idle check off.
  if (idleLimit.count() > 0) {
    idleLimit_ = idleLimit;
    lastByte_ = Clock::now();
    idleTimer_.emplace(executor_);
    armIdle(lastByte_ + idleLimit_);
  }
}

// Looks at the exchange when its idle limit would pass: it fails when no
// byte came meanwhile and the reader was not holding the body back.
void Exchange::armIdle(Clock::time_point at) {
  idleTimer_->expires_at(at);
  idleTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->ended() || !self->idleTimer_) return;
    auto now = Clock::now();
    // Silence before the head does count, since the peer then owes an answer.
    if (self->held_ || (self->haveHead_ && !self->reading_)) self->lastByte_ = now;  // our own pause is not the peer's silence
    if (now - self->lastByte_ >= self->idleLimit_) return self->abort(Stop::Idle);
    // Bytes do not move the timer; it catches up here. With a limit of 1000 ms and a last byte at
    // 600, the check at 1000 finds 400 ms of silence and sets the next for 1600.
    self->armIdle(self->lastByte_ + self->idleLimit_);
  });
}

void Exchange::startReading() {
  if (reading_) return;
  reading_ = true;
  if (carrier_ && stop_ == Stop::None) carrier_->resume(*this);
}

void Exchange::release() {
  if (!held_) return;
  // Cleared before resuming, because canTake() refuses pieces while the hold is set.
  held_ = false;
  if (carrier_ && stop_ == Stop::None) carrier_->resume(*this);
}

}  // namespace tl::http
