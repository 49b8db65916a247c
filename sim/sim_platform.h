// The simulated Tradeloom platform on one loopback port: the bus at /ws,
// the REST API at the root, and the model service under /v1/ (its base URL,
// for OPENAI_BASE_URL, is http://127.0.0.1:PORT/v1/).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/http_server.h"
#include "sim/sim_bus.h"
#include "sim/sim_market.h"
#include "sim/sim_model.h"
#include "sim/sim_rest.h"

namespace tl::sim {

class SimPlatform {
 public:
  struct Options {
    std::uint16_t port = 0;                  // 0: a free port
    std::chrono::milliseconds wordDelay{0};  // between the chunks of a model answer
    bool log = false;                        // requests, connections and subscriptions on the log
  };

  explicit SimPlatform(Options options);
  ~SimPlatform();
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // Why the server could not listen, if it could not.
  const std::optional<Error>& error() const { return server_->error(); }
  std::uint16_t port() const { return server_->port(); }
  std::string httpUrl() const { return server_->baseUrl(); }  // "http://127.0.0.1:PORT"
  std::string wsUrl() const;                                   // "ws://127.0.0.1:PORT/ws"
  std::string modelUrl() const;                                // "http://127.0.0.1:PORT/v1/"

  SimBus& bus() { return bus_; }

  // Stops the bus, then the server; the destructor does it too.
  void stop();

 private:
  SimBus bus_;
  SampleMarket market_;
  SimRest rest_;
  SimModel model_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tl::sim
