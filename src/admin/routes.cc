/*
 * Turns a request path into a reply. The handler asks status() for a fresh HealthStatus on each
 * known path, then passes it to healthBody for JSON or to Metrics::render for the metrics text.
 * For the JSON, the flat state is copied into nested records, and their Shape specialisations give
 * the encoder the key names.
 */
#include "admin/routes.h"

#include <cmath>
#include <utility>

#include "admin/metrics.h"
#include "json/json.h"

namespace tl::admin {

namespace {

struct BusPart {
  bool connected = false;
  std::string cid;
  std::optional<double> secondsSinceConnect;
};

struct TurnsPart {
  std::int64_t running = 0;
  std::int64_t waiting = 0;
};

struct QueuePart {
  std::int64_t depth = 0;
  std::int64_t waitingProducers = 0;
};

struct HealthRecord {
  std::string status;
  bool bootstrapDone = false;
  BusPart bus;
  TurnsPart turns;
  QueuePart queue;
};

}  // namespace

}  // namespace tl::admin

// The Shape specialisations belong to tl::json, so they can't stand inside tl::admin, which is
// closed above and reopened below.
template <>
struct tl::json::Shape<tl::admin::BusPart> {
  static constexpr Field<admin::BusPart> kFields[] = {
      field<&admin::BusPart::connected>("connected"),
      field<&admin::BusPart::cid>("cid"),
      field<&admin::BusPart::secondsSinceConnect>("seconds_since_connect"),
  };
};

template <>
struct tl::json::Shape<tl::admin::TurnsPart> {
  static constexpr Field<admin::TurnsPart> kFields[] = {
      field<&admin::TurnsPart::running>("running"),
      field<&admin::TurnsPart::waiting>("waiting"),
  };
};

template <>
struct tl::json::Shape<tl::admin::QueuePart> {
  static constexpr Field<admin::QueuePart> kFields[] = {
      field<&admin::QueuePart::depth>("depth"),
      field<&admin::QueuePart::waitingProducers>("waiting_producers"),
  };
};

template <>
struct tl::json::Shape<tl::admin::HealthRecord> {
  static constexpr Field<admin::HealthRecord> kFields[] = {
      field<&admin::HealthRecord::status>("status"),
      field<&admin::HealthRecord::bootstrapDone>("bootstrap_done"),
      field<&admin::HealthRecord::bus>("bus"),
      field<&admin::HealthRecord::turns>("turns"),
      field<&admin::HealthRecord::queue>("queue"),
  };
};

namespace tl::admin {

bool isReady(const HealthStatus& s) { return s.bootstrapDone && s.busConnected && !s.stopping; }

std::string healthBody(const HealthStatus& s) {
  HealthRecord r;
  // The order decides when several states hold: a stop during the bootstrap still shows
  // "starting", and a stop with the bus down shows "stopping", not "bus_down".
  r.status = !s.bootstrapDone ? "starting" : s.stopping ? "stopping" : s.busConnected ? "ready" : "bus_down";
  r.bootstrapDone = s.bootstrapDone;
  r.bus.connected = s.busConnected;
  r.bus.cid = s.cid;
  // To the millisecond: more only makes the body longer.
  if (s.secondsSinceConnect) r.bus.secondsSinceConnect = std::round(*s.secondsSinceConnect * 1000) / 1000;
  r.turns = {s.turnsRunning, s.turnsWaiting};
  r.queue = {s.queueDepth, s.queueWaitingProducers};
  auto text = json::encode(r);
  // If encoding fails, the body is an empty object rather than an error.
  return (text ? std::move(*text) : std::string("{}")) + "\n";
}

// The handler keeps a reference to metrics, which must outlive it.
Handler makeHandler(std::function<HealthStatus()> status, Metrics& metrics) {
  return [status = std::move(status), &metrics](std::string_view target) -> Reply {
    // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") return Reply{200, "application/json", healthBody(status())};
    if (path == "/readyz") {
      // One snapshot serves both the status code and the body, so they can't disagree.
      HealthStatus s = status();
      return Reply{isReady(s) ? 200 : 503, "application/json", healthBody(s)};
    }
    if (path == "/metrics") return Reply{200, "text/plain; version=0.0.4; charset=utf-8", metrics.render(status())};
    return Reply{404, "application/json", "{\"error\":\"not found\"}\n"};
  };
}

}  // namespace tl::admin
