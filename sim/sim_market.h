// The small sample market of the simulated platform: three routes (EURUSD
// on an FX venue, BTCUSD and ETHUSD on a crypto venue), two accounts, two
// positions, a few orders with their histories, and quotes on every market
// topic. Everything is fixed but the timestamps, which lie just before the
// time the market is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/wire.h"

namespace tl::sim {

struct SampleRoute {
  std::string routeId;
  std::string accountId;
  std::string symbol;
  std::string venue;
  double tickSize = 0;
  std::int64_t ticksPerUnit = 0;  // 1 / tickSize
  std::int64_t bookDepth = 0;
  double mid = 0;
  std::string marketTopic;
  std::string orderTopic;
};

// The routes of the sample market, in a fixed order.
const std::vector<SampleRoute>& sampleRoutes();

// One topic the explorer lists.
struct SampleTopic {
  std::string topic;
  std::string type;  // "market" or "order"
  std::string symbol;
  std::string routeId;
  std::string venue;
};

class SampleMarket {
 public:
  // The market as of a time (nanoseconds since the Unix epoch).
  explicit SampleMarket(std::int64_t asOfNanos);

  std::int64_t asOf() const { return asOf_; }

  // JSON arrays: the routes (the platform's route records), the accounts
  // and the positions.
  std::string routesJson() const;
  std::string accountsJson() const;
  std::string positionsJson() const;

  // The ids of the open orders on an order topic (none for other topics).
  std::vector<std::string> openOrders(std::string_view topic) const;
  // The events of an order, oldest first; nothing for an unknown order.
  std::optional<std::vector<bus::Envelope>> orderHistory(std::string_view orderId) const;
  // The sample traffic (quotes, order events) on topics that match a
  // pattern (a plain topic matches itself), oldest first.
  std::vector<bus::Envelope> traffic(std::string_view pattern) const;
  std::vector<SampleTopic> topics() const;

 private:
  std::int64_t asOf_;
  std::vector<bus::Envelope> quotes_;
  std::vector<bus::Envelope> orderEvents_;
};

}  // namespace tl::sim
