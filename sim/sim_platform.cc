/*
 * Puts the simulator's parts behind one HTTP server and sends each exchange to the model or the
 * REST side by its target.
 */
#include "sim/sim_platform.h"

#include <fmt/format.h>

namespace tl::sim {

namespace {

SimBus::Options busOptions(bool log) {
  SimBus::Options o;
  o.log = log;
  return o;
}

SimRest::Options restOptions(bool log) {
  SimRest::Options o;
  o.log = log;
  return o;
}

}  // namespace

// The handler uses model_ and rest_ through this, so server_ must stay the last member: built
// after them, destroyed before them.
SimPlatform::SimPlatform(Options options)
    : bus_(busOptions(options.log)),
      market_(nowNanos()),
      rest_(bus_, market_, restOptions(options.log)),
      model_(SimModel::Options{options.wordDelay, options.log}),
      server_(std::make_unique<HttpServer>(
          [this](HttpExchange& ex) {
            if (ex.request().target.starts_with("/v1/")) {
              model_.serve(ex);
            } else {
              rest_.serve(ex);
            }
          },
          options.port)) {
  bus_.attach(*server_);
}

// Runs after an explicit stop() too, so stopping twice must work.
SimPlatform::~SimPlatform() { stop(); }

std::string SimPlatform::wsUrl() const { return fmt::format("ws://127.0.0.1:{}/ws", port()); }

std::string SimPlatform::modelUrl() const { return fmt::format("http://127.0.0.1:{}/v1/", port()); }

void SimPlatform::stop() {
  bus_.stop();
  server_->stop();
}

}  // namespace tl::sim
