// Internal to the WebSocket client: WriteWatchdog, which tells when a run of
// writes has made no progress for its timeout. On the loop of its
// connection only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/loop.h"

namespace tl::bus::ws::detail {

// Looks at the run being written once a second, for as long as runs keep
// coming: a run whose bytes made no progress for its timeout has timed out,
// and onTimeout is called (once). Kept running rather than set and
// cancelled for every run, so a busy writer does not touch the loop's
// timers for each of its runs.
class WriteWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // written counts the bytes the socket has taken so far.
  WriteWatchdog(const Executor& ex, std::function<std::uint64_t()> written, std::function<void()> onTimeout);
  ~WriteWatchdog() { *alive_ = false; }
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // A run begins, to make progress within timeout.
  void start(Clock::duration timeout);
  // The run ended, written or not.
  void finish() { runActive_ = false; }
  // The connection is closed: the watchdog looks no more.
  void cancel();

 private:
  void arm();

  std::function<std::uint64_t()> written_;
  std::function<void()> onTimeout_;
  asio::steady_timer timer_;
  bool runActive_ = false;
  bool armed_ = false;
  bool cancelled_ = false;
  Clock::duration runTimeout_{};
  Clock::time_point progressAt_;
  std::uint64_t progressSeen_ = 0;
  // False once the watchdog is gone: a handler that was already queued
  // then does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tl::bus::ws::detail
