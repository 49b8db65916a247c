// The service manager's notifications (systemd's sd_notify, through
// libsystemd): readiness, stopping and the watchdog's pings. Without a
// manager (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/loop.h"

namespace tl::admin::notify {

// "READY=1" with a status line: the service is up.
void ready(std::string_view status);
// "STOPPING=1": the service is on its way out.
void stopping();
// The watchdog's interval when the manager asks for pings (WatchdogSec=).
std::optional<std::chrono::microseconds> watchdogInterval();
// Sends "WATCHDOG=1" every half interval until the context ends. It runs on
// the loop, so a loop that stops turning stops the pings and the manager
// restarts the service.
Task<void> watchdog(Ctx ctx, std::chrono::microseconds interval);

}  // namespace tl::admin::notify
