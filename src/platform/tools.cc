#include "platform/tools.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "json/json.h"
#include "platform/rest_client.h"
#include "platform/rest_records.h"

namespace tl::platform {

namespace {

struct ExploreInput {
  std::string prefix;
  std::int64_t limit = 0;
  std::string types;  // comma-separated
};

}  // namespace

}  // namespace tl::platform

template <>
struct tl::json::Shape<tl::platform::ExploreInput> {
  static constexpr Field<platform::ExploreInput> kFields[] = {
      field<&platform::ExploreInput::prefix>("prefix"),
      field<&platform::ExploreInput::limit>("limit"),
      field<&platform::ExploreInput::types>("types"),
  };
};

namespace tl::platform {

namespace {

// What the model is told of a result over the bound, in place of it.
Error overLimit(std::uint64_t size, std::size_t maxOutput) {
  return Error(fmt::format("output of {} bytes is over the limit of {} bytes for a tool result; ask for less", size,
                           maxOutput));
}

// The indented text of an answer, made on the work pool: a large answer
// (a replay of thousands of envelopes) takes milliseconds to indent. A text
// over the bound is not made.
template <class T>
Task<Result<std::string>> render(const T& v, std::size_t maxOutput) {
  co_return co_await offload([&v, maxOutput] { return json::encodeIndent(v, maxOutput); });
}

// Replayed envelopes: "null" when none was decoded; what was read is dropped
// when the stream broke off.
Task<Result<std::string>> renderReplay(ReplayResult r, std::size_t maxOutput) {
  if (r.err) co_return Unexpected(*r.err);
  if (r.envelopes.empty()) co_return std::string("null");
  co_return co_await render(r.envelopes, maxOutput);
}

std::vector<std::string> splitTypes(std::string_view types) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= types.size()) {
    std::size_t comma = types.find(',', start);
    std::string_view piece = types.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) out.emplace_back(piece);  // pieces are not trimmed
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

template <class T>
Result<T> decodeInput(std::string_view input) {
  T v;
  if (auto r = json::decode(input, v); !r) return Unexpected(r.error());
  return v;
}

// The tools themselves; the client reads no answer past maxOutput bytes.
Task<Result<std::string>> dispatch(const Ctx& ctx, const RestClient& client, std::int64_t replayMaxLimit,
                                   std::string_view name, std::string_view input, std::size_t maxOutput) {
  if (name == "list_routes") {
    auto routes = co_await client.routes(ctx);
    if (!routes) co_return Unexpected(routes.error());
    co_return co_await render(*routes, maxOutput);
  }
  if (name == "replay") {
    auto req = decodeInput<ReplayRequest>(input);
    if (!req) co_return Unexpected(req.error());
    if (req->topic.empty()) co_return fail("topic is required");
    if (req->limit <= 0 || req->limit > replayMaxLimit) req->limit = replayMaxLimit;
    if (req->direction.empty()) req->direction = "desc";
    auto replayed = co_await client.replay(ctx, *req);
    co_return co_await renderReplay(std::move(replayed), maxOutput);
  }
  if (name == "explore") {
    ExploreInput in;
    if (!input.empty()) {
      if (auto r = json::decode(input, in); !r) co_return Unexpected(r.error());
    }
    std::vector<std::string> types = splitTypes(in.types);
    auto items = co_await client.explore(ctx, in.prefix, in.limit, types);
    if (!items) co_return Unexpected(items.error());
    co_return co_await render(*items, maxOutput);
  }
  if (name == "get_status") {
    auto status = co_await client.status(ctx);
    if (!status) co_return Unexpected(status.error());
    co_return co_await render(*status, maxOutput);
  }
  if (name == "get_accounts" || name == "get_positions") {
    Result<std::optional<std::vector<json::Raw>>> items;
    if (name == "get_accounts") {
      items = co_await client.accounts(ctx);
    } else {
      items = co_await client.positions(ctx);
    }
    if (!items) co_return Unexpected(items.error());
    std::vector<json::Raw> list = items->value_or(std::vector<json::Raw>{});
    co_return co_await render(list, maxOutput);
  }
  if (name == "get_open_orders") {
    auto in = decodeInput<TopicBody>(input);
    if (!in) co_return Unexpected(in.error());
    if (in->topic.empty()) co_return fail("topic is required");
    auto orders = co_await client.openOrders(ctx, in->topic);
    if (!orders) co_return Unexpected(orders.error());
    co_return co_await render(*orders, maxOutput);
  }
  if (name == "get_order_history") {
    auto in = decodeInput<OrderIdBody>(input);
    if (!in) co_return Unexpected(in.error());
    if (in->orderId.empty()) co_return fail("order_id is required");
    auto replayed = co_await client.replayOrder(ctx, in->orderId);
    co_return co_await renderReplay(std::move(replayed), maxOutput);
  }
  co_return fail("unknown tool {}", Quoted{name});
}

}  // namespace

Task<Result<std::string>> callTool(const Ctx& ctx, const RestClient& client, std::int64_t replayMaxLimit,
                                   std::string_view name, std::string_view input, std::size_t maxOutput) {
  // An answer whose raw text is over the bound already is not read further.
  const RestClient bounded = client.withAnswerLimit(maxOutput);
  Result<std::string> out = co_await dispatch(ctx, bounded, replayMaxLimit, name, input, maxOutput);
  // Over the bound, raw or indented (an answer only over the client's own
  // smaller limit keeps its error).
  if (!out && out.error().is(ErrorKind::TooLarge) && out.error().size() > maxOutput) {
    co_return Unexpected(overLimit(out.error().size(), maxOutput));
  }
  co_return out;
}

}  // namespace tl::platform
