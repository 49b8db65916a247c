#include "admin/notify.h"

#include <cstdint>
#include <string>

#include <systemd/sd-daemon.h>

namespace tl::admin::notify {

void ready(std::string_view status) {
  std::string text = "READY=1\nSTATUS=";
  text.append(status);
  sd_notify(0, text.c_str());
}

void stopping() { sd_notify(0, "STOPPING=1"); }

std::optional<std::chrono::microseconds> watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

Task<void> watchdog(Ctx ctx, std::chrono::microseconds interval) {
  const std::chrono::steady_clock::duration half = interval / 2;
  // Not "while (co_await ...)": GCC 12 loses the frame's copy of ctx when
  // a loop condition awaits.
  for (;;) {
    bool alive = co_await sleepFor(ctx, half);
    if (!alive) co_return;
    sd_notify(0, "WATCHDOG=1");
  }
}

}  // namespace tl::admin::notify
