// The assembled service: the HTTP client, the REST client, the two
// bootstrap fetches, the outbound queue, the model client, the turn runner,
// the admission of requests and the bus session, all on one loop. This is
// the one place that reads the configuration into the parts' options.
#pragma once

#include <memory>

#include "admin/metrics.h"
#include "admin/routes.h"
#include "agent/admission.h"
#include "agent/turn_runner.h"
#include "base/loop.h"
#include "bus/bus_session.h"
#include "bus/outbound_queue.h"
#include "config/config.h"
#include "platform/rest_client.h"

namespace tl {

// The turn runner as the service builds it: its model client shares the
// REST client's connections and loop, without its time limit. Refuses to
// build without an OpenAI API key. What turns do is counted in the metrics
// when given.
[[nodiscard]] Result<std::unique_ptr<agent::TurnRunner>> buildTurnRunner(
    const config::Config& cfg, std::shared_ptr<platform::RestClient> client, bus::OutboundQueue& queue,
    std::string systemPrompt, std::vector<platform::AgentTool> tools, admin::Metrics* metrics = nullptr);

class Service {
 public:
  // Builds everything in order on the running task's loop; nothing is
  // dialled yet. What it does is counted in the metrics when given (they
  // outlive the service). Errors: "fetch default system prompt: %w",
  // "fetch tool catalog: %w", or the runner's own.
  [[nodiscard]] static Task<Result<std::unique_ptr<Service>>> create(Ctx ctx, config::Config cfg,
                                                                     admin::Metrics* metrics = nullptr);

  // The longest a stop takes from its start to the bus connection's close:
  // turns cut short, their last words put in the queue, the queue written
  // out, the closing handshake.
  static constexpr std::chrono::milliseconds kStopBound{800};

  // Runs the bus session until stop ends, then stops: with a grace
  // (stop_grace_ms), new requests are refused as "restarting" while the
  // turns under way run to their end, for at most the grace or until hurry
  // ends; then every turn still under way is cut short and told "stopping",
  // what is queued is written out and the connection closed, all within
  // kStopBound. Always without error.
  [[nodiscard]] Task<Result<void>> run(Ctx stop, Ctx hurry);

  // The state the health answers show (the bootstrap is done).
  admin::HealthStatus status() const;

 private:
  Service() = default;

  config::Config cfg_;
  std::shared_ptr<platform::RestClient> client_;
  std::unique_ptr<bus::OutboundQueue> outbound_;
  std::unique_ptr<agent::TurnRunner> runner_;
  std::unique_ptr<bus::BusSession> bus_;
  // The bus session runs under busCtx_, turns under turnsCtx_ (a child):
  // a stop ends the turns first and the session last.
  Ctx busCtx_;
  Ctx turnsCtx_;
  std::unique_ptr<agent::TurnGate> gate_;
  bool stopping_ = false;
  bool sessionEnded_ = false;
  std::unique_ptr<Wakeup> sessionDone_;
};

}  // namespace tl
