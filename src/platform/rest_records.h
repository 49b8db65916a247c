// The records of the platform's REST API, as far as the service reads and
// sends them, and their JSON shapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tl {

struct AgentProviderModel {
  std::string id;
  std::string label;
  bool isDefault = false;
};

struct AgentProvider {
  std::string name;
  std::vector<AgentProviderModel> models;
};

// The answer of the agent-providers endpoint; only the system prompt is used,
// but the whole answer must have this shape.
struct AgentProvidersResponse {
  std::string defaultProvider;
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
  std::map<std::string, std::string> explorerMeta;
};

// The body of a replay request; passed to the platform as filled.
struct ReplayRequest {
  std::string topic;
  std::string startId;
  std::string endId;
  std::int64_t sinceTs = 0;
  std::int64_t untilTs = 0;
  std::int64_t limit = 0;
  std::string direction;
  json::Map filters;
};

// The bodies of the queries about one order or one topic, also the input
// of the tools that make them.
struct OrderIdBody {
  std::string orderId;
};
struct TopicBody {
  std::string topic;
};

}  // namespace tl

// JSON shapes: keys in declaration order, as written.

template <>
struct tl::json::Shape<tl::AgentProviderModel> {
  static constexpr Field<AgentProviderModel> kFields[] = {
      field<&AgentProviderModel::id>("id"),
      field<&AgentProviderModel::label>("label"),
      field<&AgentProviderModel::isDefault>("default"),
  };
};

template <>
struct tl::json::Shape<tl::AgentProvider> {
  static constexpr Field<AgentProvider> kFields[] = {
      field<&AgentProvider::name>("name"),
      field<&AgentProvider::models>("models"),
  };
};

template <>
struct tl::json::Shape<tl::AgentProvidersResponse> {
  static constexpr Field<AgentProvidersResponse> kFields[] = {
      field<&AgentProvidersResponse::defaultProvider>("default"),
      field<&AgentProvidersResponse::defaultSystemPrompt>("default_system_prompt"),
      field<&AgentProvidersResponse::providers>("providers"),
  };
};

template <>
struct tl::json::Shape<tl::AgentTool> {
  static constexpr Field<AgentTool> kFields[] = {
      field<&AgentTool::name>("name"),
      field<&AgentTool::description>("description"),
      field<&AgentTool::inputSchema>("input_schema"),
      field<&AgentTool::endpoint>("endpoint"),
  };
};

template <>
struct tl::json::Shape<tl::RouteTopics> {
  static constexpr Field<RouteTopics> kFields[] = {
      field<&RouteTopics::market>("market"),
      field<&RouteTopics::order>("order"),
  };
};

template <>
struct tl::json::Shape<tl::RouteConfig> {
  static constexpr Field<RouteConfig> kFields[] = {
      field<&RouteConfig::routeId>("route_id"),
      field<&RouteConfig::accountId>("account_id", kOmitEmpty),
      field<&RouteConfig::symbol>("symbol"),
      field<&RouteConfig::venue>("venue"),
      field<&RouteConfig::tickSize>("tick_size"),
      field<&RouteConfig::bookDepth>("book_depth"),
      field<&RouteConfig::makerFeePercent>("maker_fee_percent", kOmitEmpty),
      field<&RouteConfig::takerFeePercent>("taker_fee_percent", kOmitEmpty),
      field<&RouteConfig::sizeDecimals>("size_decimals", kOmitEmpty),
      field<&RouteConfig::defaultSize>("default_size", kOmitEmpty),
      field<&RouteConfig::defaultTtl>("default_ttl", kOmitEmpty),
      field<&RouteConfig::defaultOrderType>("default_order_type", kOmitEmpty),
      field<&RouteConfig::defaultPostOnly>("default_post_only", kOmitEmpty),
      field<&RouteConfig::defaultReduceOnly>("default_reduce_only", kOmitEmpty),
      field<&RouteConfig::defaultShowPnl>("default_show_pnl", kOmitEmpty),
      field<&RouteConfig::defaultShowRaw>("default_show_raw", kOmitEmpty),
      field<&RouteConfig::defaultOrderMode>("default_order_mode", kOmitEmpty),
      field<&RouteConfig::defaultSizePercent>("default_size_percent", kOmitEmpty),
      field<&RouteConfig::defaultExitPercent>("default_exit_percent", kOmitEmpty),
      field<&RouteConfig::defaultExitAmount>("default_exit_amount", kOmitEmpty),
      field<&RouteConfig::defaultExitAmountUnit>("default_exit_amount_unit", kOmitEmpty),
      field<&RouteConfig::topics>("topics"),
      field<&RouteConfig::explorerMeta>("explorer_meta", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ReplayRequest> {
  static constexpr Field<ReplayRequest> kFields[] = {
      field<&ReplayRequest::topic>("topic"),
      field<&ReplayRequest::startId>("start_id", kOmitEmpty),
      field<&ReplayRequest::endId>("end_id", kOmitEmpty),
      field<&ReplayRequest::sinceTs>("since_ts", kOmitEmpty),
      field<&ReplayRequest::untilTs>("until_ts", kOmitEmpty),
      field<&ReplayRequest::limit>("limit", kOmitEmpty),
      field<&ReplayRequest::direction>("direction", kOmitEmpty),
      field<&ReplayRequest::filters>("filters", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::OrderIdBody> {
  static constexpr Field<OrderIdBody> kFields[] = {field<&OrderIdBody::orderId>("order_id")};
};

template <>
struct tl::json::Shape<tl::TopicBody> {
  static constexpr Field<TopicBody> kFields[] = {field<&TopicBody::topic>("topic")};
};
