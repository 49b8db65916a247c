/*
 * Turns each platform query into one HTTP exchange and the answer into a typed value or an error.
 * JSON queries go through doJson, which builds the request, and exchange, which gathers the body
 * up to the end of its first JSON value and hands it to a decoder. Replays go through replayFrom,
 * which feeds the pieces straight into an NdjsonDecoder. Both judge the status in onResponse
 * before reading a body, and both use an AnswerBound to cut off an answer over maxAnswer_. Their
 * callbacks write to locals of the coroutine, which are examined once send has returned.
 */
#include "platform/rest_client.h"

#include <charconv>

#include <fmt/format.h>

#include "http/url.h"
#include "json/value_end.h"

namespace tl::platform {

namespace {

// The declared length of a response body, when it has one.
std::optional<std::uint64_t> contentLength(const http::Response& resp) {
  // With Transfer-Encoding the transfer coding decides where the body ends, and HTTP has a
  // Content-Length beside it ignored.
  if (http::findHeader(resp.headers, "Transfer-Encoding")) return std::nullopt;
  auto v = http::findHeader(resp.headers, "Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto res = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits that fit 64 bits: "12abc" leaves ptr short of the end, and an
  // empty or overflowing value sets ec. Each counts as no declared length.
  if (res.ec != std::errc() || res.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

// Whether a response has no body to read, so that letting the transfer run
// to its end costs no waiting (and keeps the connection for reuse).
bool bodyless(const http::Response& resp) {
  // HTTP gives these statuses no body whatever the headers say; a 304 may still declare a length,
  // so this test comes before the one on the length.
  if (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) return true;
  auto n = contentLength(resp);
  // An unknown length counts as a body, since its end cannot be foreseen.
  return n && *n == 0;
}

// An answer over the client's bound; size is its declared length, or what
// arrived before the read stopped.
Error tooLargeError(std::string_view method, std::string_view path, std::uint64_t limit, std::uint64_t size) {
  // A limit of whole MiB is worded in MiB: 67108864 divides by 1048576 and prints as 64, while
  // 100000 falls through to the wording in bytes.
  if (limit % (1 << 20) == 0) return Error::tooLarge(fmt::format("{} {}: answer over {} MiB", method, path, limit >> 20), size);
  return Error::tooLarge(fmt::format("{} {}: answer over {} bytes", method, path, limit), size);
}

// Holds an answer to the client's bound: its declared length, once its head
// has come, then what has come of its body. Once over, the read stops.
struct AnswerBound {
  explicit AnswerBound(std::uint64_t max) : limit(max) {}

  // Inclusive: a body of exactly this many bytes passes.
  std::uint64_t limit;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  // Tells a stop made by the bound from the other reasons a callback returns false.
  bool over = false;

  // The head: false when its declared length is over the bound.
  bool head(const http::Response& resp) {
    length = contentLength(resp);
    if (length && *length > limit) return tooLarge();
    return true;
  }
  // A piece of the body: false once what came is over the bound.
  bool piece(std::string_view p) {
    received += p.size();
    if (received > limit) return tooLarge();
    return true;
  }
  // Returns false so that head and piece can hand it on as their stop signal.
  bool tooLarge() {
    over = true;
    return false;
  }
  // A declared length over the limit is reported although no body was read. With none declared the
  // count so far stands in: limit 100 and two pieces of 60 give 120.
  Error error(std::string_view method, std::string_view path) const {
    return tooLargeError(method, path, limit, length.value_or(received));
  }
};

// Carries the status as a number too, so a caller need not parse the text.
Error statusError(std::string_view method, std::string_view path, int status) {
  return Error(fmt::format("{} {}: status {}", method, path, status), ErrorKind::HttpStatus, status);
}

// The id is escaped as one path segment; leaf goes in as given, so it must be text that needs no
// escaping, as "messages" and "touch" are.
std::string threadPath(std::string_view threadId, std::string_view leaf) {
  std::string p = "/threads/";
  p += http::escapePathSegment(threadId);
  p += '/';
  p += leaf;
  return p;
}

}  // namespace

std::string tradeloomHttpBase(std::string_view busUrl) {
  auto u = http::parseUrl(busUrl);
  if (!u) return "";
  if (u->scheme == "ws") {
    u->scheme = "http";
  } else if (u->scheme == "wss") {
    u->scheme = "https";
  }
  // A URL like "host:8080" has a scheme and an opaque rest, which stays.
  bool opaque = !u->scheme.empty() && !u->hasAuthority && !u->path.empty() && u->path.front() != '/';
  // Clearing the opaque rest of "host:8080" would drop the port.
  if (!opaque) u->path.clear();
  // A query left on the base would take in every path appended after it.
  u->rawQuery.clear();
  u->forceQuery = false;
  // A fragment would swallow every path put after the base.
  u->fragment.clear();
  return u->toString();
}

// kTimeout and connection reuse are set only here; a client handed to the other constructor keeps
// its own options.
RestClient::RestClient(const Executor& ex, std::string baseUrl, std::string apiKey, http::Traffic* traffic)
    : RestClient(std::move(baseUrl), std::move(apiKey),
                 std::make_shared<http::Client>(
                     ex, http::Options{.timeout = kTimeout, .reuseConnections = true, .traffic = traffic})) {}

RestClient::RestClient(std::string baseUrl, std::string apiKey, std::shared_ptr<http::Client> client)
    : baseUrl_(std::move(baseUrl)), apiKey_(std::move(apiKey)), http_(std::move(client)) {}

RestClient RestClient::withAnswerLimit(std::uint64_t maxAnswer) const {
  RestClient c(baseUrl_, apiKey_, http_);
  // The cap is kMaxAnswer and not the current maxAnswer_, so narrowing to 1 MiB and then asking
  // for 8 MiB gives 8 MiB.
  c.maxAnswer_ = std::min(maxAnswer, kMaxAnswer);
  return c;
}

// Base and path are joined as plain text, so path must start with a slash and be escaped already.
Result<http::Request> RestClient::buildRequest(std::string_view method, std::string_view path,
                                               std::optional<std::string> body) const {
  http::Request req;
  req.method = std::string(method);
  req.url.reserve(baseUrl_.size() + path.size());
  req.url.append(baseUrl_).append(path);
  // Parsed only to refuse a bad URL before anything is sent; the request keeps the text.
  if (auto u = http::parseUrl(req.url); !u) return Unexpected(u.error());
  // An empty string still counts as a body; only nullopt leaves out the body and its Content-Type.
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  if (!apiKey_.empty()) req.headers.push_back({"Authorization", "Bearer " + apiKey_});
  return req;
}

// The views, req and out are used across suspensions and must outlive the task; doJson ensures
// this for its request by awaiting here from its own frame. A transport error is reported first,
// then a refused status, then the bound, then a decoding error. A null sink means the body is not
// wanted.
Task<Result<void>> RestClient::exchange(const Ctx& ctx, std::string_view method, std::string_view path,
                                        const http::Request& req, ValueSink sink, void* out) const {
  int status = 0;
  bool accepted = false;
  AnswerBound bound(maxAnswer_);
  std::string body;
  json::FirstValueEnd end;
  std::function<bool(const http::Response&)> onResponse = [&](const http::Response& resp) {
    status = resp.status;
    accepted = status >= 200 && status < 300;
    // A refused answer, or one that is not read: stop here unless there
    // is nothing to read anyway.
    if (!accepted || !sink) return bodyless(resp);
    if (!bound.head(resp)) return false;
    // The declared length is a mere hint, capped at 1 MiB: a header claiming 60 MiB does not
    // allocate that much before the bytes come.
    if (bound.length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*bound.length, 1 << 20)));
    return true;
  };
  std::function<bool(std::string_view)> onBody = [&](std::string_view piece) {
    // Checked before the append, so body never holds more than maxAnswer_ bytes.
    if (!bound.piece(piece)) return false;
    body.append(piece);
    // Once the value is whole the rest is not read; the transfer runs
    // to its end only when that is where the body ends.
    if (end.feed(piece)) return bound.length && bound.received >= *bound.length;
    return true;
  };
  auto r = co_await http_->send(ctx, req, std::move(onResponse), std::move(onBody));
  if (!r) co_return Unexpected(r.error());
  if (!accepted) co_return Unexpected(statusError(method, path, status));
  // Must come before the decoding: the body is cut short or empty here and would give a misleading
  // JSON error.
  if (bound.over) co_return Unexpected(bound.error(method, path));
  if (!sink) co_return Result<void>{};
  // A large answer takes milliseconds to decode: the work pool does it.
  if (body.size() < kDecodeOnTheLoopBelow) co_return sink(out, body);
  // The captures by reference hold because this frame stays suspended until the work is done.
  co_return co_await offload([&] { return sink(out, body); });
}

// Takes the request as a Result so that both replays can pass on what makeRequest returned; a
// failed one ends here without envelopes.
Task<ReplayResult> RestClient::replayFrom(const Ctx& ctx, std::string_view path, Result<http::Request> req,
                                      std::int64_t limit) const {
  if (!req) co_return ReplayResult{{}, req.error()};
  NdjsonDecoder decoder;
  // Zero or less keeps the decoder's default of no limit; the test also keeps a negative number
  // from becoming a huge size_t.
  if (limit > 0) decoder.setLimit(static_cast<std::size_t>(limit));
  int status = 0;
  AnswerBound bound(maxAnswer_);
  std::function<bool(const http::Response&)> onResponse = [&](const http::Response& resp) {
    status = resp.status;
    if (status != 200) return bodyless(resp);
    return bound.head(resp);
  };
  std::function<bool(std::string_view)> onBody = [&](std::string_view piece) {
    // The piece that crosses the bound is not fed at all, so even whole lines in it are missing
    // from the result.
    return bound.piece(piece) && decoder.feed(piece);
  };
  auto r = co_await http_->send(ctx, *req, std::move(onResponse), std::move(onBody));
  // Tested before r, so the size error wins whatever send reports after the stop.
  if (bound.over) {
    decoder.fail(bound.error("POST", path));
    co_return decoder.take();
  }
  if (!r) {
    // Without a 200 there are no envelopes to keep; status is still 0 when no head arrived.
    if (status != 200) co_return ReplayResult{{}, r.error()};
    decoder.fail(r.error());  // the stream broke off: keep what was read
    co_return decoder.take();
  }
  if (status != 200) co_return ReplayResult{{}, statusError("POST", path, status)};
  decoder.finish();
  co_return decoder.take();
}

Task<Result<std::string>> RestClient::defaultSystemPrompt(const Ctx& ctx) const {
  AgentProvidersResponse resp;
  if (auto r = co_await doJson(ctx, "GET", "/admin/agent-providers", resp); !r) co_return Unexpected(r.error());
  // The move is spelled out because co_return moves implicitly from a whole local, not from a
  // member of one.
  co_return std::move(resp.defaultSystemPrompt);
}

Task<Result<std::vector<AgentTool>>> RestClient::agentTools(const Ctx& ctx) const {
  std::vector<AgentTool> tools;
  if (auto r = co_await doJson(ctx, "GET", "/admin/agent-tools", tools); !r) co_return Unexpected(r.error());
  co_return tools;
}

Task<Result<std::vector<bus::Envelope>>> RestClient::threadMessages(const Ctx& ctx, std::string_view threadId) const {
  std::vector<bus::Envelope> list;
  std::string path = threadPath(threadId, "messages");
  if (auto r = co_await doJson(ctx, "GET", path, list); !r) co_return Unexpected(r.error());
  co_return list;
}

Task<Result<void>> RestClient::touchThread(const Ctx& ctx, std::string_view threadId) const {
  std::string path = threadPath(threadId, "touch");
  // This overload passes a null sink, so the status alone decides the result.
  co_return co_await doJson(ctx, "POST", path);
}

// The outer optional keeps a null answer apart from an empty list.
Task<Result<std::optional<std::vector<RouteConfig>>>> RestClient::routes(const Ctx& ctx) const {
  std::optional<std::vector<RouteConfig>> routes;
  if (auto r = co_await doJson(ctx, "GET", "/routes", routes); !r) co_return Unexpected(r.error());
  co_return routes;
}

Task<ReplayResult> RestClient::replay(const Ctx& ctx, const ReplayRequest& req) const {
  auto request = makeRequest("POST", "/replay", req);
  // The limit is sent in the body and also enforced while reading, so a longer answer is cut off.
  co_return co_await replayFrom(ctx, "/replay", std::move(request), req.limit);
}

Task<ReplayResult> RestClient::replayOrder(const Ctx& ctx, std::string_view orderId) const {
  OrderIdBody body{std::string(orderId)};
  auto request = makeRequest("POST", "/orders/replay", body);
  // The 0 sets no count limit; the size of the answer is still held to maxAnswer_.
  co_return co_await replayFrom(ctx, "/orders/replay", std::move(request), 0);
}

Task<Result<std::optional<std::vector<std::string>>>> RestClient::openOrders(const Ctx& ctx,
                                                                               std::string_view topic) const {
  std::optional<std::vector<std::string>> orders;
  TopicBody body{std::string(topic)};
  if (auto r = co_await doJson(ctx, "POST", "/orders/open", body, orders); !r) {
    co_return Unexpected(r.error());
  }
  co_return orders;
}

Task<Result<std::optional<std::vector<json::Raw>>>> RestClient::explore(const Ctx& ctx, std::string_view prefix,
                                                                        std::int64_t limit,
                                                                        const std::vector<std::string>& types) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (!prefix.empty()) params.emplace_back("prefix", std::string(prefix));
  if (limit > 0) params.emplace_back("limit", std::to_string(limit));
  if (!types.empty()) {
    // "a" and "b" become "a,b", whose comma encodeQuery then escapes. A type that itself holds a
    // comma would read as two.
    std::string joined;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += types[i];
    }
    params.emplace_back("types", std::move(joined));
  }
  std::string path = "/explore";
  if (std::string q = http::encodeQuery(std::move(params)); !q.empty()) path += "?" + q;
  std::optional<std::vector<json::Raw>> items;
  if (auto r = co_await doJson(ctx, "GET", path, items); !r) co_return Unexpected(r.error());
  co_return items;
}

Task<Result<std::optional<json::Map>>> RestClient::status(const Ctx& ctx) const {
  std::optional<json::Map> status;
  if (auto r = co_await doJson(ctx, "GET", "/status", status); !r) co_return Unexpected(r.error());
  co_return status;
}

// Items stay json::Raw, so their fields need no record here.
Task<Result<std::optional<std::vector<json::Raw>>>> RestClient::positions(const Ctx& ctx) const {
  std::optional<std::vector<json::Raw>> items;
  if (auto r = co_await doJson(ctx, "GET", "/positions", items); !r) co_return Unexpected(r.error());
  co_return items;
}

// An absent list is passed on as such; the get_accounts tool turns it into an empty one.
Task<Result<std::optional<std::vector<json::Raw>>>> RestClient::accounts(const Ctx& ctx) const {
  std::optional<std::vector<json::Raw>> items;
  if (auto r = co_await doJson(ctx, "GET", "/accounts", items); !r) co_return Unexpected(r.error());
  co_return items;
}

}  // namespace tl::platform
