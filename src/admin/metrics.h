// The service's metrics, in a Prometheus registry (prometheus-cpp, kept
// inside metrics.cc): counted from what the bus, the model client and the
// turns report, plus the state read when the metrics are asked for. All of
// it lives on the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/turn_observer.h"
#include "bus/bus_observer.h"
#include "http/traffic.h"
#include "model/model_observer.h"

namespace tl::admin {

struct HealthStatus;

class Metrics final : public bus::BusObserver, public model::ModelObserver, public agent::TurnObserver {
 public:
  // Distinct model names counted apart; the others count as "other".
  static constexpr std::size_t kMaxModels = 32;

  // version: the build_info label.
  explicit Metrics(std::string_view version);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Where the clients of the platform and of the model service add up
  // their bytes.
  http::Traffic* platformTraffic() { return &platformTraffic_; }
  http::Traffic* modelTraffic() { return &modelTraffic_; }

  void turnStarted() override;
  void turnEnded(std::string_view outcome) override;

  void connected() override;
  void disconnected(std::string_view cause) override;
  void published(std::size_t frames, std::size_t bytes) override;
  void received(std::size_t bytes) override;
  void producerWaited(std::chrono::steady_clock::duration waited) override;

  void requestEnded(std::string_view status) override;
  void retried(std::string_view reason) override;

  void roundEnded(std::size_t fragments, std::optional<Duration> firstFragment, Duration total, bool ok) override;
  void toolCalled(std::string_view tool, std::string_view outcome, Duration took) override;
  void tokensUsed(std::string_view model, std::int64_t prompt, std::int64_t completion) override;

  // Every metric in the Prometheus text format (version 0.0.4), with the
  // gauges set from the state first.
  std::string render(const HealthStatus& state);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Counted here and handed to the registry when the metrics are asked for
  // (the bus's bytes are message payloads).
  http::Traffic busTraffic_;
  http::Traffic platformTraffic_;
  http::Traffic modelTraffic_;
  std::uint64_t published_ = 0;
  std::uint64_t fragments_ = 0;
};

}  // namespace tl::admin
