/*
 * Builds a fixed sample market and answers queries on it. The constructor turns the tables of
 * routes and orders into quote and order event envelopes, timed back from the given moment.
 * traffic and orderHistory read those envelopes, while openOrders, routesJson and topics work
 * straight from the tables. Accounts and positions are literal JSON, so a change to the tables
 * does not reach them. The envelopes are not changed after construction.
 */
#include "sim/sim_market.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "json/json.h"
#include "sim/sim_bus.h"

namespace tl::sim {

namespace {

using json::List;
using json::Map;
using json::Value;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr int kQuotesPerTopic = 30;

std::string encodeValue(const Value& v) { return *json::encode(v); }

// A price rounded to the route's tick, as the nearest double to ticks / ticksPerUnit.
double onTick(const SampleRoute& r, double price) {
  // Dividing two whole numbers gives the double nearest to the decimal price, while multiplying by
  // an inexact tick such as 0.00001 could miss it. With 2 ticks per unit, 64250.3 becomes
  // 128500.6, rounds to 128501 and gives 64250.5.
  return static_cast<double>(std::llround(price * static_cast<double>(r.ticksPerUnit))) /
         static_cast<double>(r.ticksPerUnit);
}

// One row of the order table. steps must not be empty, since openOrders reads the last one.
struct SampleOrder {
  std::string id;
  std::size_t route;  // index into sampleRoutes()
  std::string side;
  std::string type;
  double size;
  double price;  // 0 for a market order
  // The events: type, filled size, status; one a few seconds after the other.
  struct Step {
    std::string type;
    double filled;
    std::string status;
  };
  std::vector<Step> steps;
  std::int64_t secondsAgo;  // of the first event
};

// The second field of each row is a position in sampleRoutes: 0 is EURUSD, 1 BTCUSD, 2 ETHUSD.
// Reordering the routes would move the orders to other topics.
const std::vector<SampleOrder>& sampleOrders() {
  static const std::vector<SampleOrder> kOrders = {
      {"ord-1001", 0, "buy", "limit", 10000, 1.082, {{"order.new", 0, "pending"}, {"order.ack", 0, "open"}}, 3600},
      {"ord-1002",
       0,
       "sell",
       "limit",
       5000,
       1.089,
       {{"order.new", 0, "pending"}, {"order.ack", 0, "open"}, {"order.partial_fill", 2000, "open"}},
       2400},
      {"ord-2001", 1, "buy", "limit", 0.05, 63500, {{"order.new", 0, "pending"}, {"order.ack", 0, "open"}}, 1800},
      {"ord-2002",
       1,
       "sell",
       "market",
       0.1,
       0,
       {{"order.new", 0, "pending"}, {"order.ack", 0, "open"}, {"order.fill", 0.1, "filled"}},
       7200},
      {"ord-3001",
       2,
       "buy",
       "limit",
       1,
       3100,
       {{"order.new", 0, "pending"}, {"order.ack", 0, "open"}, {"order.cancel", 0, "cancelled"}},
       5400},
  };
  return kOrders;
}

}  // namespace

// In each row ticksPerUnit must be the inverse of tickSize, as 0.05 and 20 are: the constructor
// uses tickSize for the spread and ticksPerUnit for rounding.
const std::vector<SampleRoute>& sampleRoutes() {
  static const std::vector<SampleRoute> kRoutes = {
      {"eurusd-sim", "acc-fx-1", "EURUSD", "sim-fx", 0.00001, 100000, 10, 1.085, "market.sim-fx.EURUSD",
       "orders.sim-fx.EURUSD"},
      {"btcusd-sim", "acc-crypto-1", "BTCUSD", "sim-crypto", 0.5, 2, 20, 64250, "market.sim-crypto.BTCUSD",
       "orders.sim-crypto.BTCUSD"},
      {"ethusd-sim", "acc-crypto-1", "ETHUSD", "sim-crypto", 0.05, 20, 20, 3150, "market.sim-crypto.ETHUSD",
       "orders.sim-crypto.ETHUSD"},
  };
  return kRoutes;
}

SampleMarket::SampleMarket(std::int64_t asOfNanos) : asOf_(asOfNanos) {
  const auto& routes = sampleRoutes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const SampleRoute& r = routes[i];
    for (int k = 0; k < kQuotesPerTopic; ++k) {
      // A sine wave moves the price by at most 0.04 percent around the route's mid, and i shifts
      // the wave so that routes differ. For EURUSD at k = 0 the sine is 0, so mid is 1.085, bid
      // 1.08498 and ask 1.08502.
      double mid = r.mid * (1 + 0.0004 * std::sin(0.7 * k + static_cast<double>(i)));
      double bid = onTick(r, mid - 2 * r.tickSize);
      double ask = onTick(r, mid + 2 * r.tickSize);
      bus::Envelope e;
      e.id = fmt::format("q-{}-{:04}", r.symbol, k + 1);
      e.type = "market.quote";
      e.version = "1.1";
      // Quotes lie 2 seconds apart: the first is 60 seconds before asOf_, the last 2 seconds
      // before it.
      e.ts = asOf_ - (kQuotesPerTopic - k) * 2 * kSecond;
      e.source = "sim-feed";
      e.topic = r.marketTopic;
      Map p{{"symbol", Value(r.symbol)},
            {"bid", Value(bid)},
            {"ask", Value(ask)},
            {"bid_size", Value(r.ticksPerUnit > 100 ? 1'000'000.0 : 2.5)},
            {"ask_size", Value(r.ticksPerUnit > 100 ? 750'000.0 : 1.75)}};
      e.payload = json::Raw(encodeValue(Value(std::move(p))));
      quotes_.push_back(std::move(e));
    }
  }
  for (const auto& o : sampleOrders()) {
    const SampleRoute& r = routes[o.route];
    for (std::size_t k = 0; k < o.steps.size(); ++k) {
      const auto& s = o.steps[k];
      bus::Envelope e;
      // The event number starts at 1, as in "ord-1002-3". orderHistory finds events by this form
      // of id, so the two must change together.
      e.id = fmt::format("{}-{}", o.id, k + 1);
      e.type = s.type;
      e.version = "1.1";
      // Steps are 3 seconds apart: the fill of ord-2002, its third step, lies 7200 - 6 = 7194
      // seconds before asOf_.
      e.ts = asOf_ - o.secondsAgo * kSecond + static_cast<std::int64_t>(k) * 3 * kSecond;
      e.source = "sim-oms";
      e.topic = r.orderTopic;
      Map p{{"order_id", Value(o.id)}, {"route_id", Value(r.routeId)}, {"symbol", Value(r.symbol)},
            {"side", Value(o.side)},   {"type", Value(o.type)},         {"size", Value(o.size)},
            {"filled", Value(s.filled)}, {"status", Value(s.status)}};
      // A market order such as ord-2002 has no "price" key at all, rather than a price of 0.
      if (o.price > 0) p["price"] = Value(o.price);
      e.payload = json::Raw(encodeValue(Value(std::move(p))));
      orderEvents_.push_back(std::move(e));
    }
  }
}

std::string SampleMarket::routesJson() const {
  List out;
  for (const auto& r : sampleRoutes()) {
    bool fx = r.venue == "sim-fx";
    Map m{{"route_id", Value(r.routeId)},
          {"account_id", Value(r.accountId)},
          {"symbol", Value(r.symbol)},
          {"venue", Value(r.venue)},
          {"tick_size", Value(r.tickSize)},
          {"book_depth", Value(r.bookDepth)},
          {"maker_fee_percent", Value(fx ? 0.002 : 0.02)},
          {"taker_fee_percent", Value(fx ? 0.005 : 0.05)},
          {"size_decimals", Value(fx ? 0 : (r.symbol == "BTCUSD" ? 4 : 3))},
          {"default_size", Value(fx ? 10000.0 : (r.symbol == "BTCUSD" ? 0.01 : 0.1))},
          {"default_ttl", Value(fx ? 0 : 60)},
          {"default_order_type", Value("limit")},
          {"default_post_only", Value(!fx)},
          {"default_show_pnl", Value(true)},
          {"topics", Value(Map{{"market", Value(r.marketTopic)}, {"order", Value(r.orderTopic)}})},
          {"explorer_meta", Value(Map{{"asset_class", Value(fx ? "fx" : "crypto")}})}};
    // The map above is written once for both kinds of venue, so the key is taken out again for FX
    // routes; its 0 never reaches the output.
    if (fx) m.erase("default_ttl");
    out.emplace_back(std::move(m));
  }
  return encodeValue(Value(std::move(out)));
}

std::string SampleMarket::accountsJson() const {
  // The account ids must stay the same as in sampleRoutes and positionsJson.
  return R"([{"account_id":"acc-fx-1","venue":"sim-fx","currency":"USD","balance":100000,"equity":100037.5,)"
         R"("margin_used":2712.5,"status":"active"},)"
         R"({"account_id":"acc-crypto-1","venue":"sim-crypto","currency":"USDT","balance":50000,)"
         R"("equity":50161.25,"margin_used":6425,"status":"active"}])";
}

std::string SampleMarket::positionsJson() const {
  // The profits follow from the other numbers and must be worked out again if those change: (1.085
  // - 1.08335) * 25000 = 41.25 for the long, (65862.5 - 64250) * 0.1 = 161.25 for the short. The
  // mark prices equal the mid of the routes.
  return R"([{"account_id":"acc-fx-1","route_id":"eurusd-sim","symbol":"EURUSD","side":"long","size":25000,)"
         R"("avg_price":1.08335,"mark_price":1.085,"unrealized_pnl":41.25},)"
         R"({"account_id":"acc-crypto-1","route_id":"btcusd-sim","symbol":"BTCUSD","side":"short","size":0.1,)"
         R"("avg_price":65862.5,"mark_price":64250,"unrealized_pnl":161.25}])";
}

std::vector<std::string> SampleMarket::openOrders(std::string_view topic) const {
  std::vector<std::string> out;
  for (const auto& o : sampleOrders()) {
    // The last step decides: ord-1002 is still open after its partial fill, while the ETHUSD topic
    // has none because ord-3001 was cancelled. The topic is compared as text, so wildcards do not
    // work here.
    if (sampleRoutes()[o.route].orderTopic == topic && o.steps.back().status == "open") out.push_back(o.id);
  }
  return out;
}

std::optional<std::vector<bus::Envelope>> SampleMarket::orderHistory(std::string_view orderId) const {
  // An order's events were appended step by step, so they come out oldest first without a sort.
  std::vector<bus::Envelope> out;
  for (const auto& e : orderEvents_) {
    if (e.id.starts_with(std::string(orderId) + "-")) out.push_back(e);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<bus::Envelope> SampleMarket::traffic(std::string_view pattern) const {
  std::vector<bus::Envelope> out;
  for (const auto* list : {&quotes_, &orderEvents_}) {
    for (const auto& e : *list) {
      if (e.topic == pattern || topicMatches(pattern, e.topic)) out.push_back(e);
    }
  }
  // Needed because both lists are filled route by route or order by order. For
  // "orders.sim-crypto.*" it puts ord-2002 (7200 seconds ago) first, then ord-3001, then ord-2001.
  // Quotes of different routes with the same k have equal ts and keep the route order.
  std::stable_sort(out.begin(), out.end(), [](const bus::Envelope& a, const bus::Envelope& b) { return a.ts < b.ts; });
  return out;
}

std::vector<SampleTopic> SampleMarket::topics() const {
  // Two entries per route, market before order, taken from the table whether or not a topic has
  // traffic.
  std::vector<SampleTopic> out;
  for (const auto& r : sampleRoutes()) {
    out.push_back({r.marketTopic, "market", r.symbol, r.routeId, r.venue});
    out.push_back({r.orderTopic, "order", r.symbol, r.routeId, r.venue});
  }
  return out;
}

}  // namespace tl::sim
