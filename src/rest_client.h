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
  std::string ID;
  std::string Label;
  bool Default = false;
};

struct AgentProvider {
  std::string Name;
  std::vector<AgentProviderModel> Models;
};

// The answer of the agent-providers endpoint; only the system prompt is used,
// but the whole answer must have this shape.
struct AgentProvidersResponse {
  std::string Default;
  std::string DefaultSystemPrompt;
  std::vector<AgentProvider> Providers;
};

// One entry of the platform's tool catalogue.
struct AgentTool {
  std::string Name;
  std::string Description;
  std::optional<json::Map> InputSchema;  // absent when the entry has none (or null)
  std::string Endpoint;                  // decoded, never used
};

struct RouteTopics {
  std::string Market;
  std::string Order;
};

// One trading route.
struct RouteConfig {
  std::string RouteID;
  std::string AccountID;
  std::string Symbol;
  std::string Venue;
  double TickSize = 0;
  std::int64_t BookDepth = 0;
  double MakerFeePercent = 0;
  double TakerFeePercent = 0;
  std::int64_t SizeDecimals = 0;
  double DefaultSize = 0;
  std::int64_t DefaultTTL = 0;
  std::string DefaultOrderType;
  bool DefaultPostOnly = false;
  bool DefaultReduceOnly = false;
  bool DefaultShowPnL = false;
  bool DefaultShowRaw = false;
  std::string DefaultOrderMode;
  double DefaultSizePercent = 0;
  double DefaultExitPercent = 0;
  double DefaultExitAmount = 0;
  std::string DefaultExitAmountUnit;
  RouteTopics Topics;
  std::map<std::string, std::string> ExplorerMeta;
};

// The body of a replay request; passed to the platform as filled.
struct ReplayRequest {
  std::string Topic;
  std::string StartID;
  std::string EndID;
  std::int64_t SinceTS = 0;
  std::int64_t UntilTS = 0;
  std::int64_t Limit = 0;
  std::string Direction;
  json::Map Filters;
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
  Task<Result<std::string>> DefaultSystemPrompt(const Ctx& ctx) const;
  // GET /admin/agent-tools: the tool catalogue (empty for a null answer).
  Task<Result<std::vector<AgentTool>>> AgentTools(const Ctx& ctx) const;
  // GET /threads/{id}/messages: the thread's stored envelopes, as received.
  Task<Result<std::vector<Envelope>>> ThreadMessages(const Ctx& ctx, std::string_view threadId) const;
  // POST /threads/{id}/touch with an empty body; the answer is not read.
  Task<Result<void>> TouchThread(const Ctx& ctx, std::string_view threadId) const;
  // GET /routes; absent for a null answer.
  Task<Result<std::optional<std::vector<RouteConfig>>>> Routes(const Ctx& ctx) const;
  // POST /replay, answered (status 200 only) with newline-delimited
  // envelopes; reading stops once req.Limit of them (when above 0) are in.
  Task<ReplayResult> Replay(const Ctx& ctx, const ReplayRequest& req) const;
  // POST /orders/replay with {"order_id":...}, answered like Replay.
  Task<ReplayResult> ReplayOrder(const Ctx& ctx, std::string_view orderId) const;
  // POST /orders/open with {"topic":...}: texts; absent for a null answer.
  Task<Result<std::optional<std::vector<std::string>>>> OpenOrders(const Ctx& ctx, std::string_view topic) const;
  // GET /explore?limit=..&prefix=..&types=a%2Cb (each only when given; a
  // limit only when above 0): the items as received; absent for null.
  Task<Result<std::optional<std::vector<json::Raw>>>> Explore(const Ctx& ctx, std::string_view prefix, std::int64_t limit,
                                                              const std::vector<std::string>& types) const;
  // GET /status: any JSON object; absent for null.
  Task<Result<std::optional<json::Map>>> Status(const Ctx& ctx) const;
  // GET /positions and GET /accounts: the items as received; absent for null.
  Task<Result<std::optional<std::vector<json::Raw>>>> Positions(const Ctx& ctx) const;
  Task<Result<std::optional<std::vector<json::Raw>>>> Accounts(const Ctx& ctx) const;

  // ---- The steps every operation is made of

  // One request: the URL is baseUrl + path (path holds any query); a body is
  // sent as compact JSON with Content-Type application/json; Authorization
  // only with a key. An encoding error, or a URL that does not parse, is
  // returned as it is.
  Result<http::Request> newRequest(std::string_view method, std::string_view path) const {
    return buildRequest(method, path, std::nullopt);
  }
  template <class Body>
  Result<http::Request> newRequest(std::string_view method, std::string_view path, const Body& body) const {
    auto text = json::encode(body);
    if (!text) return Unexpected(text.error());
    return buildRequest(method, path, std::move(*text));
  }

  // One exchange accepted by any 2xx status ("METHOD PATH: status N"
  // otherwise, without reading the body). The first JSON value of the body
  // is decoded into out as the body arrives, and the rest is not read.
  template <class Out>
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, Out& out) const {
    auto req = newRequest(method, path);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  template <class Body, class Out>
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, const Body& body,
                            Out& out) const {
    auto req = newRequest(method, path, body);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  // The same without a place for the answer: the body is not read at all.
  Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path) const {
    auto req = newRequest(method, path);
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
  Task<ReplayResult> replay(const Ctx& ctx, std::string_view path, Result<http::Request> req,
                            std::int64_t limit) const;

  std::string baseUrl_;
  std::string apiKey_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace tl

// ---- JSON shapes: keys in declaration order, as written

template <>
struct tl::json::Shape<tl::AgentProviderModel> {
  static constexpr Field<AgentProviderModel> fields[] = {
      field<&AgentProviderModel::ID>("id"),
      field<&AgentProviderModel::Label>("label"),
      field<&AgentProviderModel::Default>("default"),
  };
};

template <>
struct tl::json::Shape<tl::AgentProvider> {
  static constexpr Field<AgentProvider> fields[] = {
      field<&AgentProvider::Name>("name"),
      field<&AgentProvider::Models>("models"),
  };
};

template <>
struct tl::json::Shape<tl::AgentProvidersResponse> {
  static constexpr Field<AgentProvidersResponse> fields[] = {
      field<&AgentProvidersResponse::Default>("default"),
      field<&AgentProvidersResponse::DefaultSystemPrompt>("default_system_prompt"),
      field<&AgentProvidersResponse::Providers>("providers"),
  };
};

template <>
struct tl::json::Shape<tl::AgentTool> {
  static constexpr Field<AgentTool> fields[] = {
      field<&AgentTool::Name>("name"),
      field<&AgentTool::Description>("description"),
      field<&AgentTool::InputSchema>("input_schema"),
      field<&AgentTool::Endpoint>("endpoint"),
  };
};

template <>
struct tl::json::Shape<tl::RouteTopics> {
  static constexpr Field<RouteTopics> fields[] = {
      field<&RouteTopics::Market>("market"),
      field<&RouteTopics::Order>("order"),
  };
};

template <>
struct tl::json::Shape<tl::RouteConfig> {
  static constexpr Field<RouteConfig> fields[] = {
      field<&RouteConfig::RouteID>("route_id"),
      field<&RouteConfig::AccountID>("account_id", omitEmpty),
      field<&RouteConfig::Symbol>("symbol"),
      field<&RouteConfig::Venue>("venue"),
      field<&RouteConfig::TickSize>("tick_size"),
      field<&RouteConfig::BookDepth>("book_depth"),
      field<&RouteConfig::MakerFeePercent>("maker_fee_percent", omitEmpty),
      field<&RouteConfig::TakerFeePercent>("taker_fee_percent", omitEmpty),
      field<&RouteConfig::SizeDecimals>("size_decimals", omitEmpty),
      field<&RouteConfig::DefaultSize>("default_size", omitEmpty),
      field<&RouteConfig::DefaultTTL>("default_ttl", omitEmpty),
      field<&RouteConfig::DefaultOrderType>("default_order_type", omitEmpty),
      field<&RouteConfig::DefaultPostOnly>("default_post_only", omitEmpty),
      field<&RouteConfig::DefaultReduceOnly>("default_reduce_only", omitEmpty),
      field<&RouteConfig::DefaultShowPnL>("default_show_pnl", omitEmpty),
      field<&RouteConfig::DefaultShowRaw>("default_show_raw", omitEmpty),
      field<&RouteConfig::DefaultOrderMode>("default_order_mode", omitEmpty),
      field<&RouteConfig::DefaultSizePercent>("default_size_percent", omitEmpty),
      field<&RouteConfig::DefaultExitPercent>("default_exit_percent", omitEmpty),
      field<&RouteConfig::DefaultExitAmount>("default_exit_amount", omitEmpty),
      field<&RouteConfig::DefaultExitAmountUnit>("default_exit_amount_unit", omitEmpty),
      field<&RouteConfig::Topics>("topics"),
      field<&RouteConfig::ExplorerMeta>("explorer_meta", omitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ReplayRequest> {
  static constexpr Field<ReplayRequest> fields[] = {
      field<&ReplayRequest::Topic>("topic"),
      field<&ReplayRequest::StartID>("start_id", omitEmpty),
      field<&ReplayRequest::EndID>("end_id", omitEmpty),
      field<&ReplayRequest::SinceTS>("since_ts", omitEmpty),
      field<&ReplayRequest::UntilTS>("until_ts", omitEmpty),
      field<&ReplayRequest::Limit>("limit", omitEmpty),
      field<&ReplayRequest::Direction>("direction", omitEmpty),
      field<&ReplayRequest::Filters>("filters", omitEmpty),
  };
};
