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

#include "model/model_observer.h"

namespace tl {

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

// Where the turn runner reports; each may be null. They outlive the runner.
struct TurnHooks {
  TurnObserver* turns = nullptr;
  ModelObserver* model = nullptr;
};

}  // namespace tl
