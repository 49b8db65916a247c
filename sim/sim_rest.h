// The REST API of the simulated platform, over the sample market and the
// simulated bus:
//
//   GET  /admin/agent-providers   providers and the default system prompt
//   GET  /admin/agent-tools       the eight agent tools with their input schemas
//   POST /threads/{id}/touch      notes the thread's last use
//   GET  /threads/{id}/messages   the thread's stored envelopes, oldest first
//   GET  /routes, /accounts, /positions, /status
//   POST /orders/open             {"topic"} -> the ids of the open orders
//   POST /orders/replay           {"order_id"} -> the order's events, one JSON envelope a line
//   POST /replay                  a replay request -> the topic's traffic, one envelope a line
//   GET  /explore                 ?prefix=&limit=&types= -> the known topics
//
// A request that cannot be served is answered with a 4xx status and the
// body {"error":"why"}; the server goes on serving.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sim/http_server.h"
#include "sim/sim_bus.h"
#include "sim/sim_market.h"

namespace tl::sim {

class SimRest {
 public:
  static constexpr std::string_view kSystemPrompt =
      "You are the Tradeloom trading assistant. Answer questions about the platform's routes, accounts, "
      "positions, orders and market data; use the tools to look things up, and never place or change orders.";

  struct Options {
    std::string systemPrompt = std::string(kSystemPrompt);
    bool log = true;  // one log line per request
  };

  SimRest(SimBus& bus, const SampleMarket& market, Options options);

  // Answers one exchange.
  void serve(HttpExchange& ex);

 private:
  void handle(HttpExchange& ex, int& status);

  SimBus& bus_;
  const SampleMarket& market_;
  const Options opt_;
  const std::int64_t started_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> touched_;  // thread id -> last touch (ns)
  std::uint64_t replays_ = 0;
};

}  // namespace tl::sim
