/*
 * Runs one tool by name against the REST client and returns its answer as indented JSON text.
 * callTool picks the branch, decodes and checks the input where the tool takes one, makes the
 * request and renders what comes back; the first failure on that path is returned as the error.
 * Both replay tools share renderReplay, which treats a broken stream as a failure.
 */
#include "tools.h"

#include "format.h"
#include "rest_client.h"

namespace tl {

namespace {

template <class T>
Result<std::string> render(const T& v) {
  return json::encodeIndent(v);
}

// Replayed envelopes: "null" when none was decoded; what was read is dropped
// when the stream broke off.
Result<std::string> renderReplay(ReplayResult r) {
  if (r.err) return Unexpected(*r.err);
  if (r.envelopes.empty()) return std::string("null");
  return render(r.envelopes);
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty string gives an empty list.
// After a trailing comma start equals the size, which substr still accepts.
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

}  // namespace

// Each branch returns, so a name is handled at most once and one that matches nothing falls
// through to the error at the end.
Result<std::string> callTool(const Ctx& ctx, const restClient& client, std::int64_t replayMaxLimit,
                             std::string_view name, std::string_view input) {
  if (name == "list_routes") {
    auto routes = client.Routes(ctx);
    if (!routes) return Unexpected(routes.error());
    return render(*routes);
  }
  if (name == "replay") {
    auto req = decodeInput<ReplayRequest>(input);
    if (!req) return Unexpected(req.error());
    if (req->Topic.empty()) return fail("topic is required");
    // Zero, negative and too large all become the maximum: with 500, the limits 0, -3 and 900 turn
    // into 500, while 20 stays.
    if (req->Limit <= 0 || req->Limit > replayMaxLimit) req->Limit = replayMaxLimit;
    if (req->Direction.empty()) req->Direction = "desc";
    return renderReplay(client.Replay(ctx, *req));
  }
  if (name == "explore") {
    // The input is optional here: when it is empty, decoding is skipped and the defaults of the
    // struct are sent.
    exploreInput in;
    if (!input.empty()) {
      if (auto r = json::decode(input, in); !r) return Unexpected(r.error());
    }
    auto items = client.Explore(ctx, in.Prefix, in.Limit, splitTypes(in.Types));
    if (!items) return Unexpected(items.error());
    return render(*items);
  }
  if (name == "get_status") {
    auto status = client.Status(ctx);
    if (!status) return Unexpected(status.error());
    return render(*status);
  }
  // Both requests give an optional list and differ only in the call. An absent list is rendered as
  // an empty one, so the caller gets a list either way.
  if (name == "get_accounts" || name == "get_positions") {
    auto items = name == "get_accounts" ? client.Accounts(ctx) : client.Positions(ctx);
    if (!items) return Unexpected(items.error());
    return render(items->value_or(std::vector<json::Raw>{}));
  }
  if (name == "get_open_orders") {
    auto in = decodeInput<openOrdersInput>(input);
    if (!in) return Unexpected(in.error());
    if (in->Topic.empty()) return fail("topic is required");
    auto orders = client.OpenOrders(ctx, in->Topic);
    if (!orders) return Unexpected(orders.error());
    return render(*orders);
  }
  if (name == "get_order_history") {
    auto in = decodeInput<orderHistoryInput>(input);
    if (!in) return Unexpected(in.error());
    if (in->OrderID.empty()) return fail("order_id is required");
    // Rendered like a replay, so an order without envelopes gives the text "null" rather than an
    // error.
    return renderReplay(client.ReplayOrder(ctx, in->OrderID));
  }
  return fail("unknown tool {}", Quoted{name});
}

}  // namespace tl
