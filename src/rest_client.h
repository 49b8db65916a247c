// The platform REST client: the read-only queries the service makes
// against the trading platform, the touch of a thread, and the streamed
// replays of stored bus traffic.
//
// Every operation builds one request against the base URL, sends it through
// the shared HTTP client, accepts the answer by its status and decodes the
// JSON body as it arrives. Errors come back as they are: the HTTP client's
// ("Get \"url\": cause"), "METHOD PATH: status N", or the JSON decoder's.
// Nothing is retried, cached or logged here; callers add their context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "error.h"
#include "http_client.h"
#include "json/json.h"
#include "loop.h"
#include "wire.h"

namespace tl {

// ---- Records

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

// The envelopes of a newline-delimited stream, in stream order, and the
// error that ended the stream early, if one did. On an error the envelopes
// read before it are kept.
struct ReplayResult {
  std::vector<Envelope> envelopes;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// ---- Newline-delimited envelopes

// Reads a stream of newline-delimited envelopes as it arrives, piece by
// piece: a line ends at a line feed (a last line without one counts at the
// end); each line is trimmed of white space, blank lines are skipped, and a
// line that does not decode as one envelope (bad JSON, a value other than
// an object or null, a field of the wrong type, anything after the value)
// is skipped without an error. A line of 4 MiB or more, with its line feed,
// ends the reading with "bufio.Scanner: token too long". Only the line being
// read is buffered, so memory grows with the envelopes kept.
class NdjsonDecoder {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;  // counting the line feed

  // Stops reading once this many envelopes have been decoded (0: never).
  void setLimit(std::size_t limit) { limit_ = limit; }

  // Takes the next piece of the stream; false once reading must stop (a
  // line too long, the limit reached, or an earlier end).
  bool feed(std::string_view piece);
  // The stream ended cleanly: decodes a last line without a line feed.
  void finish();
  // The stream broke off with e: the line read so far is decoded as a last
  // line (it may be whole), then the result carries e.
  void fail(Error e);

  // The envelopes and the error; the decoder is spent afterwards.
  ReplayResult take();

 private:
  void line(std::string_view text);
  void tooLong();

  bool full() const { return limit_ > 0 && result_.envelopes.size() >= limit_; }

  ReplayResult result_;
  std::string pending_;  // the start of a line whose line feed has not arrived
  std::size_t limit_ = 0;
  bool stopped_ = false;
};

// Decodes a whole newline-delimited text at once.
ReplayResult decodeNdjson(std::string_view text);

// ---- Client

// The REST base URL for a bus URL: ws becomes http, wss https, any other
// scheme stays; host and port stay; the path, query and fragment go. The
// empty text when the bus URL does not parse.
std::string tradeloomHttpBase(std::string_view busUrl);

// The platform REST client. Immutable after construction and shared by
// every turn; its operations are tasks on the loop of its HTTP client, and
// each takes the context that bounds it.
class RestClient {
 public:
  // The overall limit of each exchange: connect, send, redirects and the whole body.
  static constexpr std::chrono::seconds kTimeout{15};
  // The largest answer read: a larger one fails the operation with
  // "METHOD PATH: answer over 64 MiB" (a replay keeps what it read before).
  static constexpr std::uint64_t kMaxAnswer = std::uint64_t{64} << 20;
  // Answers this large or larger are decoded on the work pool.
  static constexpr std::size_t kDecodeOnTheLoopBelow = 256 * 1024;

  // With an HTTP client of its own on the loop (kTimeout per request).
  RestClient(const Executor& ex, std::string baseUrl, std::string apiKey);
  // With a given HTTP client, which may be shared.
  RestClient(std::string baseUrl, std::string apiKey, std::shared_ptr<http::Client> client);

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& apiKey() const { return apiKey_; }
  // The HTTP client the requests go through.
  const std::shared_ptr<http::Client>& http() const { return http_; }

  // GET /admin/agent-providers: the default system prompt (empty when absent).
  Task<Result<std::string>> defaultSystemPrompt(const Ctx& ctx) const;
  // GET /admin/agent-tools: the tool catalogue (empty for a null answer).
  Task<Result<std::vector<AgentTool>>> agentTools(const Ctx& ctx) const;
  // GET /threads/{id}/messages: the thread's stored envelopes, as received.
  Task<Result<std::vector<Envelope>>> threadMessages(const Ctx& ctx, std::string_view threadId) const;
  // POST /threads/{id}/touch with an empty body; the answer is not read.
  Task<Result<void>> touchThread(const Ctx& ctx, std::string_view threadId) const;
  // GET /routes; absent for a null answer.
  Task<Result<std::optional<std::vector<RouteConfig>>>> routes(const Ctx& ctx) const;
  // POST /replay, answered (status 200 only) with newline-delimited
  // envelopes; reading stops once req.limit of them (when above 0) are in.
  Task<ReplayResult> replay(const Ctx& ctx, const ReplayRequest& req) const;
  // POST /orders/replay with {"order_id":...}, answered like Replay.
  Task<ReplayResult> replayOrder(const Ctx& ctx, std::string_view orderId) const;
  // POST /orders/open with {"topic":...}: texts; absent for a null answer.
  Task<Result<std::optional<std::vector<std::string>>>> openOrders(const Ctx& ctx, std::string_view topic) const;
  // GET /explore?limit=..&prefix=..&types=a%2Cb (each only when given; a
  // limit only when above 0): the items as received; absent for null.
  Task<Result<std::optional<std::vector<json::Raw>>>> explore(const Ctx& ctx, std::string_view prefix, std::int64_t limit,
                                                              const std::vector<std::string>& types) const;
  // GET /status: any JSON object; absent for null.
  Task<Result<std::optional<json::Map>>> status(const Ctx& ctx) const;
  // GET /positions and GET /accounts: the items as received; absent for null.
  Task<Result<std::optional<std::vector<json::Raw>>>> positions(const Ctx& ctx) const;
  Task<Result<std::optional<std::vector<json::Raw>>>> accounts(const Ctx& ctx) const;

  // ---- The steps every operation is made of

  // One request: the URL is baseUrl + path (path holds any query); a body is
  // sent as compact JSON with Content-Type application/json; Authorization
  // only with a key. An encoding error, or a URL that does not parse, is
  // returned as it is.
  Result<http::Request> makeRequest(std::string_view method, std::string_view path) const {
    return buildRequest(method, path, std::nullopt);
  }
  template <class Body>
  Result<http::Request> makeRequest(std::string_view method, std::string_view path, const Body& body) const {
    auto text = json::encode(body);
    if (!text) return Unexpected(text.error());
    return buildRequest(method, path, std::move(*text));
  }

  // One exchange accepted by any 2xx status ("METHOD PATH: status N"
  // otherwise, without reading the body). The first JSON value of the body
  // is decoded into out as the body arrives, and the rest is not read.
  template <class Out>
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, Out& out) const {
    auto req = makeRequest(method, path);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  template <class Body, class Out>
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, const Body& body,
                            Out& out) const {
    auto req = makeRequest(method, path, body);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  // The same without a place for the answer: the body is not read at all.
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path) const {
    auto req = makeRequest(method, path);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, nullptr, nullptr);
  }

 private:
  using ValueSink = Result<void> (*)(void* out, std::string_view text);
  template <class Out>
  static Result<void> decodeInto(void* out, std::string_view text) {
    return json::decodeFirst(text, *static_cast<Out*>(out));
  }

  Result<http::Request> buildRequest(std::string_view method, std::string_view path,
                                     std::optional<std::string> body) const;
  Task<Result<void>> exchange(const Ctx& ctx, std::string_view method, std::string_view path,
                              const http::Request& req, ValueSink sink, void* out) const;
  Task<ReplayResult> replayFrom(const Ctx& ctx, std::string_view path, Result<http::Request> req,
                            std::int64_t limit) const;

  std::string baseUrl_;
  std::string apiKey_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace tl

// ---- JSON shapes: keys in declaration order, as written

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
