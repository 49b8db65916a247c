/*
 * Watches a byte count from a timer that renews itself: start notes the count and the time, a tick
 * moves both on when the count has grown, and a gap as long as the timeout calls onTimeout_.
 */
#include "bus/write_watchdog.h"

#include <algorithm>
#include <utility>

namespace tl::bus::ws::detail {

WriteWatchdog::WriteWatchdog(const Executor& ex, std::function<std::uint64_t()> written,
                             std::function<void()> onTimeout)
    : written_(std::move(written)), onTimeout_(std::move(onTimeout)), timer_(ex) {}

void WriteWatchdog::start(Clock::duration timeout) {
  runTimeout_ = timeout;
  runActive_ = true;
  progressAt_ = Clock::now();
  progressSeen_ = written_();
  // A tick still pending from an earlier run serves this one too.
  if (!armed_) arm();
}

void WriteWatchdog::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

void WriteWatchdog::arm() {
  armed_ = true;
  timer_.expires_after(std::min<Clock::duration>(runTimeout_, std::chrono::seconds(1)));
  timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    // alive is read before any member, as the watchdog may be gone by now.
    if (ec || !*alive) return;
    armed_ = false;
    if (!runActive_ || cancelled_) return;
    std::uint64_t written = written_();
    auto now = Clock::now();
    if (written > progressSeen_) {
      progressSeen_ = written;
      progressAt_ = now;
    }
    if (now - progressAt_ >= runTimeout_) {
      onTimeout_();
      return;
    }
    arm();
  });
}

}  // namespace tl::bus::ws::detail
