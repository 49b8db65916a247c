// The assembled service: the REST client, the two bootstrap fetches, the
// turn runner, the request hook and the bus connection object.
#pragma once

#include <memory>

#include "config.h"
#include "conn.h"
#include "rest_client.h"
#include "turn.h"

namespace tl {

class service {
 public:
  // Builds everything in order; nothing is dialled yet. Errors:
  // "fetch default system prompt: %w", "fetch tool catalog: %w", or the
  // runner's own.
  static Result<std::unique_ptr<service>> newService(const Ctx& ctx, const Config& cfg);

  // Runs the bus session until the context ends; always without error.
  Result<void> run(const Ctx& ctx);

  agentTurnRunner& runner() { return *runner_; }
  conn& bus() { return *conn_; }

 private:
  service() = default;

  Config cfg_;
  std::shared_ptr<restClient> client_;
  std::unique_ptr<conn> conn_;
  std::shared_ptr<agentTurnRunner> runner_;
};

}  // namespace tl
