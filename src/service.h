// The assembled service: the HTTP client, the REST client, the two
// bootstrap fetches, the outbound queue, the turn runner, the request hook
// and the bus session, all on one loop.
#pragma once

#include <memory>

#include "admin/metrics.h"
#include "admin/routes.h"
#include "agent/turn_runner.h"
#include "base/loop.h"
#include "bus/bus_session.h"
#include "bus/outbound_queue.h"
#include "config/config.h"
#include "http/http_client.h"
#include "platform/rest_client.h"

namespace tl {

class Service {
 public:
  // Builds everything in order on the running task's loop; nothing is
  // dialled yet. What it does is counted in the metrics when given (they
  // outlive the service). Errors: "fetch default system prompt: %w",
  // "fetch tool catalog: %w", or the runner's own.
  static Task<Result<std::unique_ptr<Service>>> create(Ctx ctx, Config cfg, admin::Metrics* metrics = nullptr);

  // Runs the bus session until the context ends; always without error.
  Task<Result<void>> run(Ctx ctx);

  // The state the health answers show (the bootstrap is done).
  admin::HealthStatus status() const;

 private:
  Service() = default;

  Config cfg_;
  std::shared_ptr<RestClient> client_;
  std::unique_ptr<OutboundQueue> outbound_;
  std::unique_ptr<TurnRunner> runner_;
  std::unique_ptr<BusSession> bus_;
};

}  // namespace tl
