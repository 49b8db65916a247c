// What the admin endpoint answers: /healthz, /readyz and /metrics, built
// from the service's state as it is when asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_server.h"

namespace tl::admin {

class Metrics;

// The service's state as the health answers show it.
struct HealthStatus {
  bool bootstrapDone = false;  // the prompt and the catalogue are in, the runner is built
  bool busConnected = false;
  std::string cid;                            // the id of the last bus connection
  std::optional<double> secondsSinceConnect;  // none: never connected
  std::int64_t turnsRunning = 0;
  std::int64_t turnsWaiting = 0;
  std::int64_t queueDepth = 0;
  std::int64_t queueWaitingProducers = 0;
  bool stopping = false;  // a stop (or its drain) has begun
};

// Ready: the bootstrap is done, the bus connection is up and no stop has
// begun.
[[nodiscard]] bool isReady(const HealthStatus& s);

// The JSON body of both health answers:
// {"status":"ready"|"starting"|"bus_down"|"stopping","bootstrap_done":..,
//  "bus":{"connected":..,"cid":..,"seconds_since_connect":..|null},
//  "turns":{"running":..,"waiting":..},"queue":{"depth":..,"waiting_producers":..}}
std::string healthBody(const HealthStatus& s);

// The endpoint's handler: GET /healthz (200 while the process runs), GET
// /readyz (200 when ready, else 503), GET /metrics (the Prometheus text
// format); anything else is 404. A query after the path is ignored.
Handler makeHandler(std::function<HealthStatus()> status, Metrics& metrics);

}  // namespace tl::admin
