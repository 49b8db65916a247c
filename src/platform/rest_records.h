// The records of the platform's REST API, as far as the service reads and
// sends them, and their JSON shapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tl::platform {

// Present so that the models array of a provider can be decoded.
struct AgentProviderModel {
  std::string id;
  std::string label;
  // Cannot share the name of its JSON key, "default", which is a C++ keyword.
  bool isDefault = false;
};

struct AgentProvider {
  std::string name;
  std::vector<AgentProviderModel> models;
};

// The answer of the agent-providers endpoint; only the system prompt is used,
// but the whole answer must have this shape.
struct AgentProvidersResponse {
  // Text here, while the same key "default" inside a model is a flag.
  std::string defaultProvider;
  // Stays empty when the answer lacks the key, so a caller cannot tell a missing prompt from an
  // empty one.
  std::string defaultSystemPrompt;
  std::vector<AgentProvider> providers;
};

// One entry of the platform's tool catalogue.
struct AgentTool {
  std::string name;
  std::string description;
  std::optional<json::Map> inputSchema;  // absent when the entry has none (or null)
  std::string endpoint;                  // decoded, never used
};

// Nested in RouteConfig under the key "topics", with a shape of its own.
struct RouteTopics {
  std::string market;
  std::string order;
};

// One trading route.
struct RouteConfig {
  std::string routeId;
  std::string accountId;
  std::string symbol;
  std::string venue;
  // Starts at 0 like the other numbers here, so a key missing from the answer looks the same as an
  // explicit 0.
  double tickSize = 0;
  std::int64_t bookDepth = 0;
  double makerFeePercent = 0;
  double takerFeePercent = 0;
  std::int64_t sizeDecimals = 0;
  double defaultSize = 0;
  std::int64_t defaultTtl = 0;
  std::string defaultOrderType;
  bool defaultPostOnly = false;
  bool defaultReduceOnly = false;
  bool defaultShowPnl = false;
  bool defaultShowRaw = false;
  std::string defaultOrderMode;
  double defaultSizePercent = 0;
  double defaultExitPercent = 0;
  double defaultExitAmount = 0;
  std::string defaultExitAmountUnit;
  RouteTopics topics;
  // Sorted by key, whatever order the answer had.
  std::map<std::string, std::string> explorerMeta;
};

// The body of a replay request; passed to the platform as filled.
struct ReplayRequest {
  // The replay tool refuses an empty topic before sending; RestClient::replay itself does not
  // check it.
  std::string topic;
  std::string startId;
  std::string endId;
  std::int64_t sinceTs = 0;
  std::int64_t untilTs = 0;
  // The replay tool replaces a value of 0 or less, or one above its maximum, by that maximum: with
  // a maximum of 500, both 0 and 900 become 500, while 20 stays. RestClient::replay stops reading
  // after this many envelopes, and 0 there means no stop.
  std::int64_t limit = 0;
  // The replay tool fills in "desc" when this is empty.
  std::string direction;
  json::Map filters;
};

// The bodies of the queries about one order or one topic, also the input
// of the tools that make them.
struct OrderIdBody {
  // Filled from the input of get_order_history, which refuses an empty id, and then sent as the
  // request body.
  std::string orderId;
};
struct TopicBody {
  // The get_open_orders tool refuses an empty topic; RestClient::openOrders sends what it is
  // given.
  std::string topic;
};

}  // namespace tl::platform

// JSON shapes: keys in declaration order, as written.

template <>
struct tl::json::Shape<tl::platform::AgentProviderModel> {
  // Ties each member to its JSON key at compile time; a new member needs an entry here to take
  // part in the JSON.
  static constexpr Field<platform::AgentProviderModel> kFields[] = {
      field<&platform::AgentProviderModel::id>("id"),
      field<&platform::AgentProviderModel::label>("label"),
      field<&platform::AgentProviderModel::isDefault>("default"),
  };
};

// Its models use the shape above. A specialization must be declared before the first use that
// would instantiate it, so these stand ahead of the code that encodes or decodes the records.
template <>
struct tl::json::Shape<tl::platform::AgentProvider> {
  static constexpr Field<platform::AgentProvider> kFields[] = {
      field<&platform::AgentProvider::name>("name"),
      field<&platform::AgentProvider::models>("models"),
  };
};

template <>
struct tl::json::Shape<tl::platform::AgentProvidersResponse> {
  // The providers are listed although only the prompt is returned, so a wrong type inside them
  // fails the whole call.
  static constexpr Field<platform::AgentProvidersResponse> kFields[] = {
      field<&platform::AgentProvidersResponse::defaultProvider>("default"),
      field<&platform::AgentProvidersResponse::defaultSystemPrompt>("default_system_prompt"),
      field<&platform::AgentProvidersResponse::providers>("providers"),
  };
};

template <>
struct tl::json::Shape<tl::platform::AgentTool> {
  // Serves both ways: the catalogue is read through it, and any code that writes an entry uses the
  // same keys.
  static constexpr Field<platform::AgentTool> kFields[] = {
      field<&platform::AgentTool::name>("name"),
      field<&platform::AgentTool::description>("description"),
      field<&platform::AgentTool::inputSchema>("input_schema"),
      field<&platform::AgentTool::endpoint>("endpoint"),
  };
};

template <>
struct tl::json::Shape<tl::platform::RouteTopics> {
  static constexpr Field<platform::RouteTopics> kFields[] = {
      field<&platform::RouteTopics::market>("market"),
      field<&platform::RouteTopics::order>("order"),
  };
};

// Serves both ways: the answer of GET /routes is decoded through it and the list_routes tool
// writes the routes out through it. A further key of the platform reaches that tool's output only
// once it has a member and an entry here.
template <>
struct tl::json::Shape<tl::platform::RouteConfig> {
  // The entries without kOmitEmpty (route_id, symbol, venue, tick_size, book_depth and topics) are
  // written even when empty or zero, so a reader can count on finding them.
  static constexpr Field<platform::RouteConfig> kFields[] = {
      field<&platform::RouteConfig::routeId>("route_id"),
      field<&platform::RouteConfig::accountId>("account_id", kOmitEmpty),
      field<&platform::RouteConfig::symbol>("symbol"),
      field<&platform::RouteConfig::venue>("venue"),
      field<&platform::RouteConfig::tickSize>("tick_size"),
      field<&platform::RouteConfig::bookDepth>("book_depth"),
      field<&platform::RouteConfig::makerFeePercent>("maker_fee_percent", kOmitEmpty),
      field<&platform::RouteConfig::takerFeePercent>("taker_fee_percent", kOmitEmpty),
      field<&platform::RouteConfig::sizeDecimals>("size_decimals", kOmitEmpty),
      field<&platform::RouteConfig::defaultSize>("default_size", kOmitEmpty),
      field<&platform::RouteConfig::defaultTtl>("default_ttl", kOmitEmpty),
      field<&platform::RouteConfig::defaultOrderType>("default_order_type", kOmitEmpty),
      field<&platform::RouteConfig::defaultPostOnly>("default_post_only", kOmitEmpty),
      field<&platform::RouteConfig::defaultReduceOnly>("default_reduce_only", kOmitEmpty),
      field<&platform::RouteConfig::defaultShowPnl>("default_show_pnl", kOmitEmpty),
      field<&platform::RouteConfig::defaultShowRaw>("default_show_raw", kOmitEmpty),
      field<&platform::RouteConfig::defaultOrderMode>("default_order_mode", kOmitEmpty),
      field<&platform::RouteConfig::defaultSizePercent>("default_size_percent", kOmitEmpty),
      field<&platform::RouteConfig::defaultExitPercent>("default_exit_percent", kOmitEmpty),
      field<&platform::RouteConfig::defaultExitAmount>("default_exit_amount", kOmitEmpty),
      field<&platform::RouteConfig::defaultExitAmountUnit>("default_exit_amount_unit", kOmitEmpty),
      field<&platform::RouteConfig::topics>("topics"),
      field<&platform::RouteConfig::explorerMeta>("explorer_meta", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::platform::ReplayRequest> {
  // Only topic lacks kOmitEmpty. A request with topic "t", limit 20 and direction "desc" becomes
  // {"topic":"t","limit":20,"direction":"desc"}, so unset bounds are absent rather than sent as
  // empty text or 0.
  static constexpr Field<platform::ReplayRequest> kFields[] = {
      field<&platform::ReplayRequest::topic>("topic"),
      field<&platform::ReplayRequest::startId>("start_id", kOmitEmpty),
      field<&platform::ReplayRequest::endId>("end_id", kOmitEmpty),
      field<&platform::ReplayRequest::sinceTs>("since_ts", kOmitEmpty),
      field<&platform::ReplayRequest::untilTs>("until_ts", kOmitEmpty),
      field<&platform::ReplayRequest::limit>("limit", kOmitEmpty),
      field<&platform::ReplayRequest::direction>("direction", kOmitEmpty),
      field<&platform::ReplayRequest::filters>("filters", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::platform::OrderIdBody> {
  // The key applies to the tool's input and to the request body alike, so changing it alters both.
  static constexpr Field<platform::OrderIdBody> kFields[] = {field<&platform::OrderIdBody::orderId>("order_id")};
};

template <>
struct tl::json::Shape<tl::platform::TopicBody> {
  // Without kOmitEmpty an empty topic is still sent, as {"topic":""}.
  static constexpr Field<platform::TopicBody> kFields[] = {field<&platform::TopicBody::topic>("topic")};
};
