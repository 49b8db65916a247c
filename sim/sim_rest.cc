/*
 * Answers the simulated platform's REST requests. serve passes an exchange to handle, which
 * classifies the method and target, decodes the JSON body or the query where the endpoint takes
 * one, and builds the reply from the sample market, the bus or both. Replies go out through one
 * local helper, which also records the status that serve logs afterwards. The members that change
 * between requests are the touch times and the replay counter, and mu_ guards both.
 */
#include "sim/sim_rest.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "json/json.h"
#include "sim/rest_routes.h"

namespace tl::sim {

namespace {

// The body of a replay request, as the platform reads it.
struct ReplayBody {
  std::string topic;
  // An empty id leaves that end of the window open; both named messages belong to the window.
  std::string startId;
  std::string endId;
  // Zero in either time means no bound on that side, so the two can be given independently.
  std::int64_t sinceTs = 0;  // nanoseconds since the Unix epoch, inclusive
  std::int64_t untilTs = 0;  // exclusive
  // Zero stands for the default limit; a negative value is refused.
  std::int64_t limit = 0;
  std::string direction;
  json::Map filters;  // matched against the payload's top-level members
};

struct TopicBody {
  std::string topic;
};

struct OrderBody {
  std::string orderId;
};

}  // namespace
}  // namespace tl::sim

// Pairs each member with its JSON key, as in startId and "start_id". The specialization belongs to
// tl::json, which tl::sim does not enclose, so the namespace is closed above and reopened below.
// It has to come before the first decode of the type.
template <>
struct tl::json::Shape<tl::sim::ReplayBody> {
  static constexpr Field<sim::ReplayBody> kFields[] = {
      field<&sim::ReplayBody::topic>("topic"),         field<&sim::ReplayBody::startId>("start_id"),
      field<&sim::ReplayBody::endId>("end_id"),        field<&sim::ReplayBody::sinceTs>("since_ts"),
      field<&sim::ReplayBody::untilTs>("until_ts"),    field<&sim::ReplayBody::limit>("limit"),
      field<&sim::ReplayBody::direction>("direction"), field<&sim::ReplayBody::filters>("filters"),
  };
};

template <>
struct tl::json::Shape<tl::sim::TopicBody> {
  static constexpr Field<sim::TopicBody> kFields[] = {field<&sim::TopicBody::topic>("topic")};
};

template <>
struct tl::json::Shape<tl::sim::OrderBody> {
  static constexpr Field<sim::OrderBody> kFields[] = {field<&sim::OrderBody::orderId>("order_id")};
};

namespace tl::sim {

namespace {

// Replaces a limit of 0 in a replay request, after the negative check.
constexpr std::int64_t kDefaultReplayLimit = 100;
// Holds when the query has no limit or an empty one.
constexpr std::int64_t kDefaultExploreLimit = 100;

// The eight tools the agent may use, with the schemas of their inputs.
constexpr std::string_view kAgentTools = R"([
{"name":"list_routes","description":"List the platform's trading routes: symbol, venue, tick size, book depth, fees, order defaults and the market and order topics of each route.","input_schema":{"type":"object","properties":{},"additionalProperties":false},"endpoint":"GET /routes"},
{"name":"replay","description":"Replay recent bus messages of a topic (market data on a route's market topic, order events on its order topic), newest first unless direction is asc.","input_schema":{"type":"object","properties":{"topic":{"type":"string","description":"The topic to replay, e.g. a route's market or order topic from list_routes."},"start_id":{"type":"string","description":"Start at the message with this id."},"end_id":{"type":"string","description":"End at the message with this id."},"since_ts":{"type":"integer","description":"Only messages at or after this time, in nanoseconds since the Unix epoch."},"until_ts":{"type":"integer","description":"Only messages before this time, in nanoseconds since the Unix epoch."},"limit":{"type":"integer","minimum":1,"maximum":500,"description":"How many messages at most."},"direction":{"type":"string","enum":["asc","desc"],"description":"asc: oldest first; desc (the default): newest first."},"filters":{"type":"object","description":"Payload members that must have these values.","additionalProperties":true}},"required":["topic"],"additionalProperties":false},"endpoint":"POST /replay"},
{"name":"explore","description":"Explore the topics known to the platform, optionally by topic prefix and by type (market, order, agent, changes).","input_schema":{"type":"object","properties":{"prefix":{"type":"string","description":"Only topics that start with this text."},"limit":{"type":"integer","minimum":1,"description":"How many topics at most."},"types":{"type":"string","description":"A comma-separated list of topic types, e.g. market,order."}},"additionalProperties":false},"endpoint":"GET /explore"},
{"name":"get_status","description":"Get the platform's status: health, uptime, bus connections and the number of routes.","input_schema":{"type":"object","properties":{},"additionalProperties":false},"endpoint":"GET /status"},
{"name":"get_accounts","description":"List the trading accounts with their venue, currency, balance, equity and margin in use.","input_schema":{"type":"object","properties":{},"additionalProperties":false},"endpoint":"GET /accounts"},
{"name":"get_positions","description":"List the open positions: account, route, symbol, side, size, average and mark price, unrealized PnL.","input_schema":{"type":"object","properties":{},"additionalProperties":false},"endpoint":"GET /positions"},
{"name":"get_open_orders","description":"List the ids of the open orders on a route's order topic.","input_schema":{"type":"object","properties":{"topic":{"type":"string","description":"The order topic of a route, from list_routes."}},"required":["topic"],"additionalProperties":false},"endpoint":"POST /orders/open"},
{"name":"get_order_history","description":"Get the events of one order (new, ack, fills, cancel), oldest first.","input_schema":{"type":"object","properties":{"order_id":{"type":"string","description":"The order's id, e.g. from get_open_orders."}},"required":["order_id"],"additionalProperties":false},"endpoint":"POST /orders/replay"}
])";

// Puts no quotes around why itself: appendString has to write a complete JSON string, quotes
// included, for the body to parse.
std::string errorBody(std::string_view why) {
  std::string s = "{\"error\":";
  json::appendString(s, why);
  s.push_back('}');
  return s;
}

// Ends each envelope with a newline, the last one too, so a reader can split on newlines. No
// envelopes give an empty body, not an empty array.
std::string ndjson(const std::vector<bus::Envelope>& envelopes) {
  std::string out;
  for (const auto& e : envelopes) {
    (void)json::encodeTo(out, e);
    out.push_back('\n');
  }
  return out;
}

// Whether the payload's top-level members have the filter's values.
bool passes(const bus::Envelope& e, const json::Map& filters) {
  // Without filters a message passes even when it has no payload or one that is not a JSON object;
  // the check below would reject it.
  if (filters.empty()) return true;
  json::Value payload;
  if (!e.payload.present() || !json::decode(e.payload.view(), payload) || !payload.isMap()) return false;
  for (const auto& [k, v] : filters) {
    // Each filter must match, and payload members that no filter names are ignored. The filter
    // {"side":"buy"} passes {"side":"buy","size":2} but neither {"side":"sell"} nor {}.
    auto it = payload.asMap().find(k);
    if (it == payload.asMap().end() || !(it->second == v)) return false;
  }
  return true;
}

}  // namespace

// Keeps references to bus and market, so both must outlive this object. The start time taken here
// is the base of the uptime in the status answer.
SimRest::SimRest(SimBus& bus, const SampleMarket& market, Options options)
    : bus_(bus), market_(market), opt_(std::move(options)), started_(nowNanos()) {}

void SimRest::serve(HttpExchange& ex) {
  int status = 0;
  // handle sets status by reference as it replies, so the log line has to come after it.
  handle(ex, status);
  if (opt_.log) logf("sim rest: {} {} {}", ex.request().method, ex.request().target, status);
}

// Each case either returns after replying or, for Unknown, breaks out to the 404 at the end. A new
// case must reply exactly once, through send or bad, or the log would show status 0.
void SimRest::handle(HttpExchange& ex, int& status) {
  const HttpRequest& req = ex.request();
  auto send = [&](int code, std::string body, std::string_view type = "application/json") {
    status = code;
    ex.respond(code, {{"Content-Type", std::string(type)}}, std::move(body));
  };
  auto bad = [&](std::string_view why, int code = 400) { send(code, errorBody(why)); };
  // Decodes the JSON body into a record; answers 400 and gives false when it cannot.
  auto body = [&](auto& out) {
    // On failure the 400 has already been sent, so a caller that gets false must return without
    // replying again.
    if (auto r = json::decode(req.body, out); !r) {
      bad("the body is not the expected JSON object: " + r.error().text());
      return false;
    }
    return true;
  };

  // Read by the two thread endpoints only, as the key of the touch times and of the stored
  // messages.
  std::string thread;
  switch (classifyRequest(req.method, req.target, &thread)) {
    case Endpoint::AgentProviders: {
      json::Map models1{{"id", json::Value("gpt-4.1")}, {"label", json::Value("GPT-4.1")}, {"default", json::Value(true)}};
      json::Map models2{{"id", json::Value("gpt-4.1-mini")}, {"label", json::Value("GPT-4.1 mini")},
                        {"default", json::Value(false)}};
      json::Map provider{{"name", json::Value("openai")},
                         {"models", json::Value(json::List{json::Value(models1), json::Value(models2)})}};
      // The top-level default repeats the name of the one provider in the list, and just one of
      // its models is marked as default. Keep these in step when changing the list.
      json::Map answer{{"default", json::Value("openai")},
                       {"default_system_prompt", json::Value(opt_.systemPrompt)},
                       {"providers", json::Value(json::List{json::Value(provider)})}};
      return send(200, *json::encode(json::Value(answer)));
    }
    case Endpoint::AgentTools:
      return send(200, std::string(kAgentTools));
    case Endpoint::TouchThread: {
      // The clock is read once, so that the stored time and the one in the answer are the same.
      std::int64_t now = nowNanos();
      {
        std::lock_guard lock(mu_);
        // A second touch overwrites the first, so the map has one entry per thread and its size,
        // shown by the status endpoint, counts distinct threads.
        touched_[thread] = now;
      }
      json::Map answer{{"thread_id", json::Value(thread)}, {"touched_at", json::Value(now)}};
      return send(200, *json::encode(json::Value(answer)));
    }
    case Endpoint::ThreadMessages: {
      std::string out = "[";
      for (const auto& m : bus_.threadMessages(thread)) {
        // The stored messages are joined as they are, without encoding them again, so each must
        // already be JSON text. A size above 1 means something follows the opening bracket, and a
        // thread without messages gives [].
        if (out.size() > 1) out.push_back(',');
        out.append(m);
      }
      out.push_back(']');
      return send(200, std::move(out));
    }
    case Endpoint::Routes:
      return send(200, market_.routesJson());
    case Endpoint::Accounts:
      return send(200, market_.accountsJson());
    case Endpoint::Positions:
      return send(200, market_.positionsJson());
    case Endpoint::OpenOrders: {
      TopicBody b;
      if (!body(b)) return;
      if (b.topic.empty()) return bad("topic is required");
      return send(200, *json::encode(market_.openOrders(b.topic)));
    }
    case Endpoint::ReplayOrder: {
      OrderBody b;
      if (!body(b)) return;
      if (b.orderId.empty()) return bad("order_id is required");
      auto events = market_.orderHistory(b.orderId);
      // An unknown order is a 404, unlike a missing order_id, which is a 400. The check must
      // precede the dereference below.
      if (!events) return bad(fmt::format("no order {}", quote(b.orderId)), 404);
      return send(200, ndjson(*events), "application/x-ndjson");
    }
    case Endpoint::Replay: {
      ReplayBody b;
      if (!body(b)) return;
      if (b.topic.empty()) return bad("topic is required");
      if (auto p = patternProblem(b.topic)) return bad(*p);
      if (b.direction.empty()) b.direction = "desc";
      if (b.direction != "asc" && b.direction != "desc") {
        return bad(fmt::format("direction {} is neither \"asc\" nor \"desc\"", quote(b.direction)));
      }
      // Must be refused here: a negative limit would compare below any window size and then turn
      // into a huge size in the resize.
      if (b.limit < 0) return bad(fmt::format("limit {} is negative", b.limit));
      if (b.limit == 0) b.limit = kDefaultReplayLimit;

      std::vector<bus::Envelope> all = market_.traffic(b.topic);
      auto live = bus_.recent(b.topic);
      all.insert(all.end(), live.begin(), live.end());
      // The two sources are joined one after the other, so they need sorting by time before the
      // window is cut. The sort is stable: messages with equal times keep their order, market
      // traffic ahead of bus messages.
      std::stable_sort(all.begin(), all.end(),
                       [](const bus::Envelope& x, const bus::Envelope& y) { return x.ts < y.ts; });
      // The window in time order: from start_id, up to end_id, within the times, through the filters.
      std::vector<bus::Envelope> window;
      // Without a start_id the window is open from the first message. With one that no message
      // has, it never opens and the answer is empty.
      bool started = b.startId.empty();
      for (auto& e : all) {
        if (!started && e.id == b.startId) started = true;
        if (!started) continue;
        // Worked out before the push below, which moves the envelope away and may leave its id
        // empty.
        bool last = !b.endId.empty() && e.id == b.endId;
        if ((b.sinceTs == 0 || e.ts >= b.sinceTs) && (b.untilTs == 0 || e.ts < b.untilTs) && passes(e, b.filters)) {
          window.push_back(std::move(e));
        }
        // The end message closes the window even when the times or filters kept it out. An end_id
        // that occurs only before the start message is passed over, since the loop skips to the
        // next message until started is true.
        if (last) break;
      }
      if (b.direction == "desc") std::reverse(window.begin(), window.end());
      // Cutting after the reversal decides which messages survive. With 250 in the window and a
      // limit of 100, desc keeps the newest 100 and asc the oldest 100.
      if (static_cast<std::int64_t>(window.size()) > b.limit) window.resize(static_cast<std::size_t>(b.limit));
      std::string replayId;
      {
        std::lock_guard lock(mu_);
        // The counter is raised before use, so the first replay is rp-1. All messages of one
        // answer share the id.
        replayId = fmt::format("rp-{}", ++replays_);
      }
      for (auto& e : window) {
        e.replayed = true;
        e.replayMeta = tl::bus::ReplayMeta{replayId, e.ts};
      }
      return send(200, ndjson(window), "application/x-ndjson");
    }
    case Endpoint::Explore: {
      auto q = parseQuery(req.target);
      std::int64_t limit = kDefaultExploreLimit;
      if (auto it = q.find("limit"); it != q.end() && !it->second.empty()) {
        const std::string& t = it->second;
        auto r = std::from_chars(t.data(), t.data() + t.size(), limit);
        // The whole text must be a number of at least 1: "10x" stops before its end, "abc" and an
        // overflowing number set an error, and "0" is below 1.
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || limit < 1) {
          return bad(fmt::format("limit {} is not a positive integer", quote(t)));
        }
      }
      std::set<std::string> types;
      if (auto it = q.find("types"); it != q.end()) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
          std::size_t comma = rest.find(',');
          // Skips empty entries. For "market,,order" the first pass inserts market and leaves
          // ",order", the second finds the comma at 0 and inserts nothing, and the third inserts
          // order and stops.
          if (comma != 0) types.insert(std::string(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      // A missing prefix becomes the empty string, which every topic starts with.
      std::string prefix = q.count("prefix") ? q["prefix"] : "";

      json::List items;
      std::set<std::string> listed;
      auto add = [&](const std::string& topic, const std::string& type, json::Map item) {
        // Recorded before the filters, so that a market topic they drop does not come back from
        // the bus loop under a type guessed from its name.
        listed.insert(topic);
        if (!topic.starts_with(prefix) || (!types.empty() && !types.count(type))) return;
        // Counts only the topics that passed the filters. Market topics are added first and so
        // take up the limit before those known to the bus alone.
        if (static_cast<std::int64_t>(items.size()) >= limit) return;
        item["topic"] = json::Value(topic);
        item["type"] = json::Value(type);
        items.emplace_back(std::move(item));
      };
      for (const auto& t : market_.topics()) {
        add(t.topic, t.type,
            {{"symbol", json::Value(t.symbol)}, {"route_id", json::Value(t.routeId)}, {"venue", json::Value(t.venue)}});
      }
      for (const auto& [topic, kept] : bus_.topics()) {
        if (listed.count(topic)) continue;
        // The type is the text before the first dot, so "agent.x.y" gives agent; a topic without a
        // dot is its own type.
        add(topic, topic.substr(0, topic.find('.')), {{"recent_messages", json::Value(static_cast<std::int64_t>(kept))}});
      }
      return send(200, *json::encode(json::Value(std::move(items))));
    }
    case Endpoint::Status: {
      auto s = bus_.stats();
      json::List services;
      for (const auto& n : s.services) services.emplace_back(n);
      std::size_t touched;
      {
        std::lock_guard lock(mu_);
        // Copies the size under the lock, which is released before the answer is built.
        touched = touched_.size();
      }
      json::Map busInfo{{"connections", json::Value(static_cast<std::int64_t>(s.connections))},
                        {"services", json::Value(std::move(services))},
                        {"subscriptions", json::Value(static_cast<std::int64_t>(s.subscriptions))},
                        {"published", json::Value(static_cast<std::int64_t>(s.published))},
                        {"stored_threads", json::Value(static_cast<std::int64_t>(s.threads))}};
      json::Map answer{{"status", json::Value("ok")},
                       {"simulated", json::Value(true)},
                       {"version", json::Value("tradeloom-sim 1")},
                       {"uptime_seconds", json::Value(static_cast<std::int64_t>((nowNanos() - started_) / 1'000'000'000))},
                       {"routes", json::Value(static_cast<std::int64_t>(sampleRoutes().size()))},
                       {"threads_touched", json::Value(static_cast<std::int64_t>(touched))},
                       {"bus", json::Value(std::move(busInfo))}};
      return send(200, *json::encode(json::Value(std::move(answer))));
    }
    case Endpoint::Unknown:
      break;
  }
  // The query is cut off, so "/nope?x=1" is reported as "/nope"; without a question mark the whole
  // target is kept.
  bad(fmt::format("no endpoint {} {}", req.method, quote(req.target.substr(0, req.target.find('?')))), 404);
}

}  // namespace tl::sim
