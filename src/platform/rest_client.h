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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "bus/wire.h"
#include "http/http_client.h"
#include "json/json.h"
#include "platform/ndjson_decoder.h"
#include "platform/rest_records.h"

namespace tl::platform {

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

  // With an HTTP client of its own on the loop (kTimeout per request),
  // counting its bytes in traffic when given.
  RestClient(const Executor& ex, std::string baseUrl, std::string apiKey, http::Traffic* traffic = nullptr);
  // With a given HTTP client, which may be shared.
  RestClient(std::string baseUrl, std::string apiKey, std::shared_ptr<http::Client> client);
  // The same client (its HTTP client shared) reading answers up to
  // maxAnswer bytes, at most kMaxAnswer: a larger one fails with
  // ErrorKind::TooLarge, its size() the declared length or what arrived
  // before the read stopped, and is neither kept nor decoded.
  [[nodiscard]] RestClient withAnswerLimit(std::uint64_t maxAnswer) const;

  const std::string& baseUrl() const { return baseUrl_; }
  // The HTTP client the requests go through.
  const std::shared_ptr<http::Client>& http() const { return http_; }

  // GET /admin/agent-providers: the default system prompt (empty when absent).
  [[nodiscard]] Task<Result<std::string>> defaultSystemPrompt(const Ctx& ctx) const;
  // GET /admin/agent-tools: the tool catalogue (empty for a null answer).
  [[nodiscard]] Task<Result<std::vector<AgentTool>>> agentTools(const Ctx& ctx) const;
  // GET /threads/{id}/messages: the thread's stored envelopes, as received.
  [[nodiscard]] Task<Result<std::vector<bus::Envelope>>> threadMessages(const Ctx& ctx,
                                                                        std::string_view threadId) const;
  // POST /threads/{id}/touch with an empty body; the answer is not read.
  [[nodiscard]] Task<Result<void>> touchThread(const Ctx& ctx, std::string_view threadId) const;
  // GET /routes; absent for a null answer.
  [[nodiscard]] Task<Result<std::optional<std::vector<RouteConfig>>>> routes(const Ctx& ctx) const;
  // POST /replay, answered (status 200 only) with newline-delimited
  // envelopes; reading stops once req.limit of them (when above 0) are in.
  Task<ReplayResult> replay(const Ctx& ctx, const ReplayRequest& req) const;
  // POST /orders/replay with {"order_id":...}, answered like Replay.
  Task<ReplayResult> replayOrder(const Ctx& ctx, std::string_view orderId) const;
  // POST /orders/open with {"topic":...}: texts; absent for a null answer.
  [[nodiscard]] Task<Result<std::optional<std::vector<std::string>>>> openOrders(const Ctx& ctx, std::string_view topic) const;
  // GET /explore?limit=..&prefix=..&types=a%2Cb (each only when given; a
  // limit only when above 0): the items as received; absent for null.
  [[nodiscard]] Task<Result<std::optional<std::vector<json::Raw>>>> explore(const Ctx& ctx, std::string_view prefix, std::int64_t limit,
                                                              const std::vector<std::string>& types) const;
  // GET /status: any JSON object; absent for null.
  [[nodiscard]] Task<Result<std::optional<json::Map>>> status(const Ctx& ctx) const;
  // GET /positions and GET /accounts: the items as received; absent for null.
  [[nodiscard]] Task<Result<std::optional<std::vector<json::Raw>>>> positions(const Ctx& ctx) const;
  [[nodiscard]] Task<Result<std::optional<std::vector<json::Raw>>>> accounts(const Ctx& ctx) const;


 private:
  // The steps every operation is made of.

  // One request: the URL is baseUrl + path (path holds any query); a body is
  // sent as compact JSON with Content-Type application/json; Authorization
  // only with a key. An encoding error, or a URL that does not parse, is
  // returned as it is.
  [[nodiscard]] Result<http::Request> makeRequest(std::string_view method, std::string_view path) const {
    return buildRequest(method, path, std::nullopt);
  }
  template <class Body>
  [[nodiscard]] Result<http::Request> makeRequest(std::string_view method, std::string_view path, const Body& body) const {
    auto text = json::encode(body);
    if (!text) return Unexpected(text.error());
    return buildRequest(method, path, std::move(*text));
  }

  // One exchange accepted by any 2xx status ("METHOD PATH: status N"
  // otherwise, without reading the body). The first JSON value of the body
  // is decoded into out as the body arrives, and the rest is not read.
  template <class Out>
  [[nodiscard]] Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, Out& out) const {
    auto req = makeRequest(method, path);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  template <class Body, class Out>
  [[nodiscard]] Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path, const Body& body,
                            Out& out) const {
    auto req = makeRequest(method, path, body);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, &decodeInto<Out>, &out);
  }
  // The same without a place for the answer: the body is not read at all.
  [[nodiscard]] Task<Result<void>> doJson(const Ctx& ctx, std::string_view method, std::string_view path) const {
    auto req = makeRequest(method, path);
    if (!req) co_return Unexpected(req.error());
    co_return co_await exchange(ctx, method, path, *req, nullptr, nullptr);
  }

  using ValueSink = Result<void> (*)(void* out, std::string_view text);
  template <class Out>
  [[nodiscard]] static Result<void> decodeInto(void* out, std::string_view text) {
    return json::decodeFirst(text, *static_cast<Out*>(out));
  }

  [[nodiscard]] Result<http::Request> buildRequest(std::string_view method, std::string_view path,
                                     std::optional<std::string> body) const;
  [[nodiscard]] Task<Result<void>> exchange(const Ctx& ctx, std::string_view method, std::string_view path,
                              const http::Request& req, ValueSink sink, void* out) const;
  Task<ReplayResult> replayFrom(const Ctx& ctx, std::string_view path, Result<http::Request> req,
                            std::int64_t limit) const;

  std::string baseUrl_;
  std::string apiKey_;
  std::shared_ptr<http::Client> http_;
  std::uint64_t maxAnswer_ = kMaxAnswer;
};

}  // namespace tl::platform
