// What turns report as they run, for whoever counts it (the metrics).
// Calls are made on the loop, at most once per round or tool call (never
// once per text fragment), and must return at once; the defaults do
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tl::agent {

class TurnObserver {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~TurnObserver() = default;

  // A request took its place in line (or was refused), and how its turn
  // ended: "end", "error", "refused" or "abandoned" (the service stopped).
  virtual void turnStarted() {}
  virtual void turnEnded(std::string_view outcome) { (void)outcome; }

  // One round's answer from the model ended: its text fragments relayed,
  // the time from the request to the first fragment (none: no text), and
  // the whole time; ok: the answer was read to its end.
  virtual void roundEnded(std::size_t fragments, std::optional<Duration> firstFragment, Duration total, bool ok) {
    (void)fragments;
    (void)firstFragment;
    (void)total;
    (void)ok;
  }
  // A tool call ended. tool: the catalogue's name, or "unknown" for a name
  // the catalogue does not hold; outcome: "ok", "error" or "timeout".
  virtual void toolCalled(std::string_view tool, std::string_view outcome, Duration took) {
    (void)tool;
    (void)outcome;
    (void)took;
  }
  // A round's answer gave its token counts.
  virtual void tokensUsed(std::string_view model, std::int64_t prompt, std::int64_t completion) {
    (void)model;
    (void)prompt;
    (void)completion;
  }
};

// Times one round's answer for an observer: made when the request goes out,
// told of each fragment relayed, ended once. Without an observer it reads
// no clock and tells no one.
class RoundTiming {
 public:
  explicit RoundTiming(TurnObserver* observer)
      : observer_(observer), started_(observer ? Clock::now() : Clock::time_point()) {}
  void fragmentRelayed() {
    if (observer_ && relayed_++ == 0) firstFragment_ = Clock::now() - started_;
  }
  void ended(bool ok) {
    if (observer_) observer_->roundEnded(relayed_, firstFragment_, Clock::now() - started_, ok);
  }

 private:
  using Clock = std::chrono::steady_clock;
  TurnObserver* observer_;
  Clock::time_point started_;
  std::size_t relayed_ = 0;
  std::optional<TurnObserver::Duration> firstFragment_;
};

// Times one tool call for an observer, as RoundTiming a round.
class ToolTiming {
 public:
  explicit ToolTiming(TurnObserver* observer)
      : observer_(observer), started_(observer ? Clock::now() : Clock::time_point()) {}
  // The call ended with this error (none: ok); stopped: the turn's own
  // context had ended, so a deadline was not the tool's.
  void ended(std::string_view tool, const Error* err, bool stopped) {
    if (!observer_) return;
    std::string_view outcome = !err                                                 ? "ok"
                               : err->is(ErrorKind::DeadlineExceeded) && !stopped ? "timeout"
                                                                                  : "error";
    observer_->toolCalled(tool, outcome, Clock::now() - started_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  TurnObserver* observer_;
  Clock::time_point started_;
};

// Where the turn runner reports; may be null. It outlives the runner.
struct TurnHooks {
  TurnObserver* turns = nullptr;
};

}  // namespace tl::agent
