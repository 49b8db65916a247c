// Admission: what the bus session does with each accepted request. The
// request is refused at once (its thread's "error" change, a log line)
// when the gate is closed or the runner's bounds say so; otherwise it takes
// its place in its thread's line and its turn starts as a task of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "agent/turn_runner.h"
#include "base/context.h"
#include "base/loop.h"
#include "bus/wire.h"

namespace tl::agent {

// The service's hold on its turns: the context they run under, whether new
// requests are let in, and how many turns and refusals are still under way.
// It lives on the loop.
class TurnGate {
 public:
  // Turns run under turns; refusals are published under words, which
  // should outlive turns (its end cuts a wait for room in the queue short).
  TurnGate(const Executor& ex, Ctx turns, Ctx words);
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  const Ctx& turns() const { return turns_; }
  const Ctx& words() const { return words_; }

  // From now on every request is refused with why.
  void close(Error why) { refusal_ = std::move(why); }
  const std::optional<Error>& refusal() const { return refusal_; }

  // Turns admitted that have not returned, and refusals not yet published.
  std::size_t underWay() const { return underWay_; }
  void began() { ++underWay_; }
  void ended();
  // Waits until nothing is under way; false when ctx ended first.
  [[nodiscard]] Task<bool> drained(const Ctx& ctx);

 private:
  Ctx turns_;
  Ctx words_;
  std::optional<Error> refusal_;
  std::size_t underWay_ = 0;
  Wakeup none_;  // underWay_ dropped to 0
};

// The hook for the bus session. The runner, the gate and the observer when
// there is one outlive it; name prefixes its log lines. The context the
// session hands the hook is not used: turns run under the gate's.
bus::RequestHook admitTurns(TurnRunner& runner, TurnGate& gate, std::string name, TurnObserver* observer = nullptr);

}  // namespace tl::agent
