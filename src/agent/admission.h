// Admission: what the bus session does with each accepted request. The
// request is refused at once (its thread's "error" change, a log line) when
// the runner's bounds say so; otherwise it takes its place in its thread's
// line and its turn starts as a task of its own.
#pragma once

#include <string>

#include "agent/turn_runner.h"
#include "bus/bus_session.h"

namespace tl::agent {

// The hook for the bus session. The runner, and the observer when there is
// one, outlive it; name prefixes its log lines.
bus::RequestHook admitTurns(TurnRunner& runner, std::string name, TurnObserver* observer = nullptr);

}  // namespace tl::agent
