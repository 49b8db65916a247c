// The platform REST client against the fake platform REST API on loopback.
#include "platform/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/detached.hpp>

#include "base/format.h"
#include "loop_util.h"
#include "sim/fake_rest.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::Endpoint;
using sim::FakeRest;
using sim::RestReply;
using sim::RestRequest;
using Clock = std::chrono::steady_clock;
using testing::bg;
using testing::run;

// Every wait and every promptness bound in these tests.
constexpr auto kBound = 5s;

// Reduces an answer to its error, so that tables can hold calls with different result types behind
// one function type.
template <class T>
std::optional<Error> errOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}
// A replay carries its envelopes and its error side by side instead of one or the other, so it
// needs an overload of its own.
std::optional<Error> errOf(const platform::ReplayResult& r) { return r.err; }

std::vector<std::string> ids(const std::vector<bus::Envelope>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

platform::ReplayRequest replayOf(const std::string& topic) {
  platform::ReplayRequest r;
  r.topic = topic;
  return r;
}

// Envelopes are compared through their JSON text; value() throws if the encoding failed.
std::string encoded(const bus::Envelope& e) { return json::encode(e).value(); }

class RestTest : public ::testing::Test {
 protected:
  platform::RestClient client(const std::string& key = "K") const {
    return platform::RestClient(testing::testLoop().get_executor(), server_.baseUrl(), key);
  }
  std::string url(const std::string& path) const { return server_.baseUrl() + path; }

  FakeRest rest_;
  // Declared after rest_ because its handler comes from there. Members are destroyed in reverse
  // order, so the server goes before the object that answers for it.
  sim::HttpServer server_{rest_.handler()};
};

// ---- Base URL

TEST(RestBase, DerivedFromTheBusUrl) {
  struct Case {
    std::string bus, base;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"WS://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://platform.example:9443/bus/ws?token=abc", "https://platform.example:9443"},
      {"wss://platform.example", "https://platform.example"},
      {"http://platform.example:8080/ws", "http://platform.example:8080"},
      {"https://platform.example/", "https://platform.example"},
      {"ws://[::1]:8080/ws?", "http://[::1]:8080"},
      {"ws://127.0.0.1:8080/ws#top", "http://127.0.0.1:8080"},
      {"localhost:8080", "localhost:8080"},  // scheme "localhost": kept, and refused when sent
      {"ws://host:port/ws", ""},
      {"://no-scheme", ""},
      {"ws://bad\x01host/ws", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::tradeloomHttpBase(c.bus), c.base) << quote(c.bus);
  }
}

TEST_F(RestTest, UnparsableBusUrlFailsAtTheFirstRequest) {
  // Building the client with an empty base must succeed; the error belongs to the first call.
  platform::RestClient c(testing::testLoop().get_executor(), platform::tradeloomHttpBase("ws://host:port/ws"), "K");
  EXPECT_EQ(c.baseUrl(), "");
  auto r = run(c.defaultSystemPrompt(bg()));
  ASSERT_FALSE(r);
  // With an empty base the address in the message is the bare path, and the scheme named as
  // unsupported is empty.
  EXPECT_EQ(r.error().text(), R"(Get "/admin/agent-providers": unsupported protocol scheme "")");
  EXPECT_EQ(rest_.count(), 0u);
}

// ---- Requests

TEST_F(RestTest, RequestsCarryMethodPathHeadersAndBody) {
  platform::ReplayRequest rr;
  rr.topic = "md.fx.EURUSD";
  rr.sinceTs = 17;
  rr.limit = 5;
  rr.direction = "desc";
  rr.filters = json::Map{{"side", "buy"}, {"note", "<&>"}};

  struct Case {
    std::string name;
    std::function<std::optional<Error>(const platform::RestClient&)> call;
    std::string method, target;
    std::optional<std::string> body;  // none: a GET without a body
  };
  // An absent body and an empty one are different cases: a GET sends no Content-Length at all,
  // while the touch is a POST with an empty body and must send a length of 0.
  const Case cases[] = {
      {"prompt", [](auto& c) { return errOf(run(c.defaultSystemPrompt(bg()))); }, "GET", "/admin/agent-providers", {}},
      {"tools", [](auto& c) { return errOf(run(c.agentTools(bg()))); }, "GET", "/admin/agent-tools", {}},
      {"messages", [](auto& c) { return errOf(run(c.threadMessages(bg(), "a/b c"))); }, "GET",
       "/threads/a%2Fb%20c/messages", {}},
      {"touch", [](auto& c) { return errOf(run(c.touchThread(bg(), "a/b c"))); }, "POST", "/threads/a%2Fb%20c/touch",
       ""},
      {"routes", [](auto& c) { return errOf(run(c.routes(bg()))); }, "GET", "/routes", {}},
      {"replay", [&](auto& c) { return errOf(run(c.replay(bg(), rr))); }, "POST", "/replay",
       R"({"topic":"md.fx.EURUSD","since_ts":17,"limit":5,"direction":"desc","filters":{"note":"\u003c\u0026\u003e","side":"buy"}})"},
      {"order replay", [](auto& c) { return errOf(run(c.replayOrder(bg(), "o-1"))); }, "POST", "/orders/replay",
       R"({"order_id":"o-1"})"},
      {"open orders", [](auto& c) { return errOf(run(c.openOrders(bg(), "orders.fx"))); }, "POST", "/orders/open",
       R"({"topic":"orders.fx"})"},
      {"explore", [](auto& c) { return errOf(run(c.explore(bg(), "", 0, {}))); }, "GET", "/explore", {}},
      {"status", [](auto& c) { return errOf(run(c.status(bg()))); }, "GET", "/status", {}},
      {"positions", [](auto& c) { return errOf(run(c.positions(bg()))); }, "GET", "/positions", {}},
      {"accounts", [](auto& c) { return errOf(run(c.accounts(bg()))); }, "GET", "/accounts", {}},
  };
  // An empty key must leave the Authorization header out altogether, not send "Bearer" with
  // nothing after it.
  for (std::string key : {"K", ""}) {
    platform::RestClient c = client(key);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + (key.empty() ? " without a key" : " with a key"));
      std::size_t before = rest_.count();
      auto err = k.call(c);
      EXPECT_FALSE(err) << err->text();
      // Exactly one more request means that the call neither retried nor asked for anything else.
      // It also makes sure that last() below has a request to give.
      ASSERT_EQ(rest_.count(), before + 1);
      RestRequest got = *rest_.last();
      EXPECT_EQ(got.http.method, k.method);
      EXPECT_EQ(got.http.target, k.target);
      EXPECT_EQ(got.header("Authorization"), key.empty() ? std::nullopt : std::optional<std::string_view>("Bearer K"));
      // Content-Type goes with actual content, so the empty touch body has a length but no type.
      bool hasBody = k.body && !k.body->empty();
      EXPECT_EQ(got.header("Content-Type"),
                hasBody ? std::optional<std::string_view>("application/json") : std::nullopt);
      EXPECT_EQ(got.header("Content-Length"),
                k.body ? std::optional<std::string>(std::to_string(k.body->size())) : std::nullopt);
      EXPECT_EQ(got.http.body, k.body.value_or(""));
      // Bodies go out with a known length, neither chunked nor waiting for the server's consent to
      // continue.
      EXPECT_FALSE(got.header("Transfer-Encoding"));
      EXPECT_FALSE(got.header("Expect"));
    }
  }
}

TEST_F(RestTest, ThreadIdIsOneEscapedPathSegment) {
  struct Case {
    std::string id, segment;
  };
  // A slash inside the id must be escaped or it would split the segment. Characters such as
  // "$&+:=@" stay as they are, while ";", ",", "?", "%" and "#" are escaped, and a non-ASCII
  // letter is escaped byte by byte with upper-case hex digits.
  const Case cases[] = {
      {"t1", "t1"},
      {"a/b c", "a%2Fb%20c"},
      {"$&+:=@-_.~", "$&+:=@-_.~"},
      {"\xC3\xBC;,?%#", "%C3%BC%3B%2C%3F%25%23"},
  };
  // The answer's id is the length of the thread id as the server decoded it: "a/b c" travels as
  // nine characters but must come back as "5".
  rest_.setResponder(Endpoint::ThreadMessages, [](const RestRequest& r) {
    return RestReply::json(R"([{"id":")" + std::to_string(r.thread.size()) + R"("}])");
  });
  platform::RestClient c = client();
  for (const auto& k : cases) {
    auto messages = run(c.threadMessages(bg(), k.id));
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(ids(*messages), std::vector<std::string>{std::to_string(k.id.size())});
    ASSERT_TRUE(run(c.touchThread(bg(), k.id)));
    auto seen = rest_.requests();
    ASSERT_GE(seen.size(), 2u);
    // Each round makes two requests, so the messages call is the last but one and the touch is the
    // last.
    EXPECT_EQ(seen[seen.size() - 2].http.target, "/threads/" + k.segment + "/messages");
    EXPECT_EQ(seen.back().http.target, "/threads/" + k.segment + "/touch");
    EXPECT_EQ(seen.back().thread, k.id);
  }
}

TEST_F(RestTest, ExploreQuery) {
  struct Case {
    std::string prefix;
    std::int64_t limit;
    std::vector<std::string> types;
    std::string target;
  };
  // The parameters come in alphabetical order, and empty ones are left out, as is a limit of zero
  // or below. The types are joined with commas before escaping, so {"", "t"} becomes ",t" and then
  // "%2Ct". Here a space becomes "+", whereas in a path segment it becomes "%20".
  const Case cases[] = {
      {"", 0, {}, "/explore"},
      {"fx", 20, {"market", "order"}, "/explore?limit=20&prefix=fx&types=market%2Corder"},
      {"fx", -3, {}, "/explore?prefix=fx"},
      {"a b&c=d", 1, {"x y"}, "/explore?limit=1&prefix=a+b%26c%3Dd&types=x+y"},
      {"", 0, {"", "t"}, "/explore?types=%2Ct"},
  };
  platform::RestClient c = client();
  for (const auto& k : cases) {
    ASSERT_TRUE(run(c.explore(bg(), k.prefix, k.limit, k.types)));
    EXPECT_EQ(rest_.last()->http.target, k.target);
  }
  // The path in a status error keeps its query.
  rest_.set(Endpoint::Explore, RestReply::code(400, "bad types"));
  auto r = run(c.explore(bg(), "fx", 20, {"market", "order"}));
  ASSERT_FALSE(r);
  // The server's text "bad types" does not appear in the error; method, path and status do.
  EXPECT_EQ(r.error().text(), "GET /explore?limit=20&prefix=fx&types=market%2Corder: status 400");
}

// ---- Statuses and answers

TEST_F(RestTest, AcceptedStatuses) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    RestReply reply;
    std::function<std::optional<Error>(const platform::RestClient&)> call;
    std::string wantErr;  // empty: success
    ErrorKind kind = ErrorKind::Other;
  };
  auto touch = [](const platform::RestClient& c) { return errOf(run(c.touchThread(bg(), "t1"))); };
  auto routes = [](const platform::RestClient& c) { return errOf(run(c.routes(bg()))); };
  auto replay = [](const platform::RestClient& c) { return errOf(run(c.replay(bg(), replayOf("t")))); };
  // Three rules are at work. A touch takes 202 and 204 and ignores the body. The lists and the
  // status take codes such as 201 and 299 but need a value, so an empty answer is "EOF". A replay
  // wants 200 itself and refuses even 201 and 204.
  const Case cases[] = {
      {"touch 204", Endpoint::TouchThread, RestReply::code(204), touch, ""},
      {"touch 202 with a body", Endpoint::TouchThread, RestReply::code(202, "queued"), touch, ""},
      {"touch 404", Endpoint::TouchThread, RestReply::code(404, "no such thread"), touch,
       "POST /threads/t1/touch: status 404", ErrorKind::HttpStatus},
      {"routes 204", Endpoint::Routes, RestReply::code(204), routes, "EOF", ErrorKind::EndOfInput},
      {"routes 200 empty", Endpoint::Routes, RestReply::code(200), routes, "EOF", ErrorKind::EndOfInput},
      {"routes 503", Endpoint::Routes, RestReply::code(503, "down"), routes, "GET /routes: status 503",
       ErrorKind::HttpStatus},
      {"routes 300 without a Location", Endpoint::Routes, RestReply::json("[]", 300), routes, "GET /routes: status 300",
       ErrorKind::HttpStatus},
      {"messages 404", Endpoint::ThreadMessages, RestReply::code(404),
       [](const platform::RestClient& c) { return errOf(run(c.threadMessages(bg(), "t1"))); },
       "GET /threads/t1/messages: status 404", ErrorKind::HttpStatus},
      {"open orders 201", Endpoint::OpenOrders, RestReply::json(R"(["o1"])", 201),
       [](const platform::RestClient& c) { return errOf(run(c.openOrders(bg(), "t"))); }, ""},
      {"status 299", Endpoint::Status, RestReply::json("{}", 299),
       [](const platform::RestClient& c) { return errOf(run(c.status(bg()))); }, ""},
      {"replay 201", Endpoint::Replay, RestReply::json("{\"id\":\"a\"}\n", 201), replay, "POST /replay: status 201",
       ErrorKind::HttpStatus},
      {"replay 204", Endpoint::Replay, RestReply::code(204), replay, "POST /replay: status 204", ErrorKind::HttpStatus},
      {"order replay 500", Endpoint::ReplayOrder, RestReply::code(500, "boom"),
       [](const platform::RestClient& c) { return errOf(run(c.replayOrder(bg(), "o1"))); },
       "POST /orders/replay: status 500", ErrorKind::HttpStatus},
  };
  platform::RestClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A pushed reply serves one request, so a case leaves nothing behind for the next one.
    rest_.push(k.endpoint, k.reply);
    auto err = k.call(c);
    if (k.wantErr.empty()) {
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), k.wantErr);
    EXPECT_EQ(err->kind(), k.kind);
    // For a refused status the number is also available as a value, so callers need not parse the
    // text.
    if (k.kind == ErrorKind::HttpStatus) {
      EXPECT_EQ(err->status(), k.reply.status);
    }
  }
}

TEST_F(RestTest, NullAnswersAreAbsentEmptyOnesPresent) {
  platform::RestClient c = client();
  for (const char* body : {"null", "[]", "{}"}) {
    SCOPED_TRACE(body);
    const bool isNull = std::string_view(body) == "null";
    const bool isArray = std::string_view(body) == "[]";
    // Each endpoint gets the same body, whether or not its shape fits; the checks below work out
    // which calls must fail.
    for (Endpoint e : {Endpoint::Routes, Endpoint::OpenOrders, Endpoint::Explore, Endpoint::Positions,
                       Endpoint::Accounts, Endpoint::Status, Endpoint::AgentTools, Endpoint::ThreadMessages,
                       Endpoint::AgentProviders}) {
      rest_.set(e, RestReply::json(body));
    }
    // There are two layers to tell apart: the outer result says whether the call worked, the inner
    // optional whether the answer was something other than null. For routes, "null" gives success
    // without a list, "[]" success with an empty list, and "{}" an error.
    auto check = [&](const char* what, const auto& r, bool arrayEndpoint) {
      SCOPED_TRACE(what);
      if (!isNull && isArray != arrayEndpoint) {
        EXPECT_FALSE(r);  // an object for a list or a list for a map
        return;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->has_value(), !isNull);
      if (r->has_value()) {
        EXPECT_TRUE((*r)->empty());
      }
    };
    check("routes", run(c.routes(bg())), true);
    check("open orders", run(c.openOrders(bg(), "t")), true);
    check("explore", run(c.explore(bg(), "", 0, {})), true);
    check("positions", run(c.positions(bg())), true);
    check("accounts", run(c.accounts(bg())), true);
    check("status", run(c.status(bg())), false);

    auto tools = run(c.agentTools(bg()));
    auto messages = run(c.threadMessages(bg(), "t"));
    auto prompt = run(c.defaultSystemPrompt(bg()));
    // Tools and messages have no inner optional: null and "[]" both give an empty list, and only
    // the object is an error.
    EXPECT_EQ(tools.has_value(), !std::string_view(body).starts_with("{"));
    EXPECT_EQ(messages.has_value(), !std::string_view(body).starts_with("{"));
    if (tools) {
      EXPECT_TRUE(tools->empty());
    }
    if (messages) {
      EXPECT_TRUE(messages->empty());
    }
    // The prompt is read from an object, so here the array is the wrong shape. Null and an object
    // without the field both give an empty prompt.
    ASSERT_EQ(prompt.has_value(), !isArray);
    if (prompt) {
      EXPECT_EQ(*prompt, "");
    }
  }
}

TEST_F(RestTest, AnswersDecodeIntoTheirRecords) {
  rest_.set(Endpoint::AgentProviders,
            RestReply::json(R"({"default":"gpt","default_system_prompt":"Be brief.\n","providers":[)"
                            R"({"name":"openai","models":[{"id":"m1","label":"M1","default":true}]}]})"));
  // The second tool leaves out its description and endpoint and has a null schema, which must
  // decode as no schema at all.
  rest_.set(Endpoint::AgentTools,
            RestReply::json(R"([{"name":"list_routes","description":"Routes.","input_schema":{"type":"object",)"
                            R"("properties":{}},"endpoint":"/routes"},{"name":"get_status","input_schema":null}])"));
  // The first route fills every field that the expected text below lists, plus an unknown key that
  // must be ignored. The second has its one key in capitals and must still be recognised.
  rest_.set(Endpoint::Routes,
            RestReply::json(R"([{"route_id":"r1","account_id":"a1","symbol":"EURUSD","venue":"fx","tick_size":1e-05,)"
                            R"("book_depth":10,"maker_fee_percent":0.01,"taker_fee_percent":0.02,"size_decimals":2,)"
                            R"("default_size":1000,"default_ttl":30,"default_order_type":"limit",)"
                            R"("default_post_only":true,"default_reduce_only":true,"default_show_pnl":true,)"
                            R"("default_show_raw":true,"default_order_mode":"size","default_size_percent":5,)"
                            R"("default_exit_percent":1.5,"default_exit_amount":20,)"
                            R"("default_exit_amount_unit":"usd","topics":{"market":"md.fx","order":"ord.fx"},)"
                            R"("explorer_meta":{"z":"1","a":"2"},"unknown_key":[1,2]},{"ROUTE_ID":"r2"}])"));
  // The odd spacing and the trailing zero in 2.50 are deliberate: the items must keep their text
  // exactly as it was sent.
  rest_.set(Endpoint::Explore, RestReply::json(R"([{"b":1, "a":2.50}, "x", null, [ ] ])"));
  rest_.set(Endpoint::Status, RestReply::json(R"({"up":true,"n":3,"who":{"b":null,"a":["x"]}})"));
  rest_.set(Endpoint::OpenOrders, RestReply::json(R"(["o1","o2"])"));
  rest_.set(Endpoint::ThreadMessages, RestReply::json(R"([{"id":"m2","payload":{"text":"hi"}},{"id":"m1"}])"));

  platform::RestClient c = client();
  auto prompt = run(c.defaultSystemPrompt(bg()));
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ(*prompt, "Be brief.\n");

  auto tools = run(c.agentTools(bg()));
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "list_routes");
  EXPECT_EQ((*tools)[0].description, "Routes.");
  EXPECT_EQ((*tools)[0].endpoint, "/routes");
  ASSERT_TRUE((*tools)[0].inputSchema);
  // A schema is decoded and encoded again, so its keys come out sorted: "properties" before
  // "type", the reverse of what was sent.
  EXPECT_EQ(json::encode(*(*tools)[0].inputSchema).value(), R"({"properties":{},"type":"object"})");
  EXPECT_FALSE((*tools)[1].inputSchema);

  auto routes = run(c.routes(bg()));
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_TRUE(*routes);
  ASSERT_EQ((*routes)->size(), 2u);
  // The fields come out in the record's own order and the number sent as 1e-05 is written as
  // 0.00001. The keys inside explorer_meta are sorted.
  EXPECT_EQ(json::encode((**routes)[0]).value(),
            R"({"route_id":"r1","account_id":"a1","symbol":"EURUSD","venue":"fx","tick_size":0.00001,)"
            R"("book_depth":10,"maker_fee_percent":0.01,"taker_fee_percent":0.02,"size_decimals":2,)"
            R"("default_size":1000,"default_ttl":30,"default_order_type":"limit","default_post_only":true,)"
            R"("default_reduce_only":true,"default_show_pnl":true,"default_show_raw":true,)"
            R"("default_order_mode":"size","default_size_percent":5,"default_exit_percent":1.5,)"
            R"("default_exit_amount":20,"default_exit_amount_unit":"usd","topics":{"market":"md.fx","order":"ord.fx"},)"
            R"("explorer_meta":{"a":"2","z":"1"}})");
  // Only the id was given. Fields such as symbol and tick_size are written even when empty or
  // zero, while account_id and the default_ fields are left out.
  EXPECT_EQ(json::encode((**routes)[1]).value(),
            R"({"route_id":"r2","symbol":"","venue":"","tick_size":0,"book_depth":0,"topics":{"market":"","order":""}})");

  auto items = run(c.explore(bg(), "", 0, {}));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_TRUE(*items);
  std::vector<std::string> texts;
  for (const auto& i : **items) texts.push_back(i.text());
  // A null item stays in the list as the text "null"; it is not dropped.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"b":1, "a":2.50})", R"("x")", "null", "[ ]"}));

  auto status = run(c.status(bg()));
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(*status);
  EXPECT_EQ(json::encode(**status).value(), R"({"n":3,"up":true,"who":{"a":["x"],"b":null}})");

  auto orders = run(c.openOrders(bg(), "t"));
  ASSERT_TRUE(orders && *orders);
  EXPECT_EQ(**orders, (std::vector<std::string>{"o1", "o2"}));

  auto messages = run(c.threadMessages(bg(), "t"));
  ASSERT_TRUE(messages) << messages.error().text();
  // The messages keep the order in which the server sent them, not the order of their ids.
  EXPECT_EQ(ids(*messages), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ((*messages)[0].payload.text(), R"({"text":"hi"})");
}

TEST(RestRecords, EncodeInDeclarationOrderLeavingOutEmptyFields) {
  EXPECT_EQ(json::encode(platform::RouteConfig{}).value(),
            R"({"route_id":"","symbol":"","venue":"","tick_size":0,"book_depth":0,"topics":{"market":"","order":""}})");
  // The topic is written even when empty, and the other fields vanish at their defaults.
  EXPECT_EQ(json::encode(platform::ReplayRequest{}).value(), R"({"topic":""})");
  // The values are assigned by position, so a field moved in the record would change what this
  // line means. The numbers 1, 2 and 3 are the since time, the until time and the limit.
  platform::ReplayRequest full{"t", "s1", "e1", 1, 2, 3, "asc", json::Map{{"k", json::Value(json::List{1, "x"})}}};
  EXPECT_EQ(json::encode(full).value(),
            R"({"topic":"t","start_id":"s1","end_id":"e1","since_ts":1,"until_ts":2,"limit":3,"direction":"asc",)"
            R"("filters":{"k":[1,"x"]}})");
  // A tool leaves nothing out: a missing schema is written as null and the empty texts stay.
  EXPECT_EQ(json::encode(platform::AgentTool{}).value(),
            R"({"name":"","description":"","input_schema":null,"endpoint":""})");
}

TEST_F(RestTest, AnswersOfTheWrongShapeAreTheDecodersError) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    std::string body;
    std::function<std::optional<Error>(const platform::RestClient&)> call;
    std::string wantErr;
  };
  auto routes = [](const platform::RestClient& c) { return errOf(run(c.routes(bg()))); };
  // Five thousand open brackets that are never closed. The depth limit must stop the decoder
  // before it can complain about the missing end.
  const std::string deep(5000, '[');
  // Input that ends inside a value is "unexpected EOF", whereas input with nothing but white space
  // is plain "EOF". The last case expects success, because decoding stops after the first complete
  // value and the text behind it is not looked at.
  const Case cases[] = {
      {"providers as an object", Endpoint::AgentProviders,
       R"({"default_system_prompt":"p","providers":{"name":"openai"}})",
       [](const platform::RestClient& c) { return errOf(run(c.defaultSystemPrompt(bg()))); },
       "json: cannot unmarshal object into field providers of type array"},
      {"fraction for an integer", Endpoint::Routes, R"([{"route_id":"r","book_depth":1.5}])", routes,
       "json: cannot unmarshal number 1.5 into field book_depth of type int64"},
      {"text for a double", Endpoint::Routes, R"([{"tick_size":"0.1"}])", routes,
       "json: cannot unmarshal string into field tick_size of type float64"},
      {"object for a list", Endpoint::Routes, R"({"route_id":"r"})", routes,
       "json: cannot unmarshal object into value of type array"},
      {"list for a map", Endpoint::Status, "[1]",
       [](const platform::RestClient& c) { return errOf(run(c.status(bg()))); },
       "json: cannot unmarshal array into value of type map"},
      {"number in a text list", Endpoint::OpenOrders, R"(["a",1])",
       [](const platform::RestClient& c) { return errOf(run(c.openOrders(bg(), "t"))); },
       "json: cannot unmarshal number 1 into value of type string"},
      {"truncated", Endpoint::Routes, R"([{"route_id":"r")", routes, "unexpected EOF"},
      {"blank", Endpoint::Routes, " \r\n\t", routes, "EOF"},
      {"html", Endpoint::Routes, "<html></html>", routes, "invalid character '<' looking for beginning of value"},
      {"too deep", Endpoint::Explore, deep,
       [](const platform::RestClient& c) { return errOf(run(c.explore(bg(), "", 0, {}))); }, "exceeded max depth"},
      {"value then more", Endpoint::Routes, R"([{"route_id":"r"}] and then {"x")", routes, ""},
  };
  platform::RestClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rest_.push(k.endpoint, RestReply::json(k.body));
    auto err = k.call(c);
    if (k.wantErr.empty()) {
      EXPECT_FALSE(err) << err->text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), k.wantErr);
    }
  }
}

TEST_F(RestTest, TheRestOfTheBodyIsNotRead) {
  // The value arrives whole and the body never ends: the call returns with
  // the value, and leaves.
  rest_.set(Endpoint::OpenOrders, RestReply::stream({R"(["o1",)", R"("o2"])", "\n"}, RestReply::Ending::Hold));
  platform::RestClient c = client();
  auto start = Clock::now();
  auto r = run(c.openOrders(bg(), "t"));
  // The stream is held open, so a client that waited for its end would miss this bound.
  EXPECT_LT(Clock::now() - start, kBound);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::vector<std::string>{"o1", "o2"}));
  // The client must also drop the connection: with the rest of the body unread it cannot carry
  // another request.
  EXPECT_TRUE(rest_.waitClientLeft(0, kBound));
}

TEST_F(RestTest, BodyEndedByCloseOrCutShort) {
  platform::RestClient c = client();
  RestReply closed;
  // Without a Content-Length the body ends where the connection closes, and that must count as a
  // regular end.
  closed.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[\"o1\"]";
  rest_.push(Endpoint::OpenOrders, closed);
  auto r = run(c.openOrders(bg(), "t"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(**r, std::vector<std::string>{"o1"});

  RestReply cut;
  // The body has 5 of the 100 announced bytes, so 95 are missing, the number in the expected
  // message.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[\"o1\"";
  rest_.push(Endpoint::OpenOrders, cut);
  r = run(c.openOrders(bg(), "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer closed with 95 bytes remaining to read");  // the transport's words
}

// ---- Newline-delimited envelopes

// Decodes a text whole and in pieces of several sizes; all must agree.
platform::ReplayResult decodeAllWays(const std::string& text) {
  platform::ReplayResult whole = platform::decodeNdjson(text);
  // Single bytes split every token and line end, seven shifts the cuts along the lines, and the
  // last step is slightly over 64 KiB, so that a piece can hold a very long line.
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(64 * 1024 + 3)}) {
    // Byte by byte is left out for long texts, where it would take too many calls.
    if (step == 1 && text.size() > 4096) continue;
    platform::NdjsonDecoder d;
    bool going = true;
    // feed() returns false once the decoder wants no more, and then the remaining pieces must not
    // be fed. substr() shortens the last piece by itself.
    for (std::size_t at = 0; going && at < text.size(); at += step) going = d.feed(std::string_view(text).substr(at, step));
    // finish() lets a last line without a line feed count; it is called only if the decoder has
    // not stopped before.
    if (going) d.finish();
    platform::ReplayResult r = d.take();
    EXPECT_EQ(ids(r.envelopes), ids(whole.envelopes)) << "in pieces of " << step;
    // Only the presence of an error is compared between the ways; callers check the text on the
    // result of decoding it whole.
    EXPECT_EQ(r.err.has_value(), whole.err.has_value()) << "in pieces of " << step;
  }
  return whole;
}

TEST(Ndjson, LinesThatCountAndLinesThatAreSkipped) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  // A bad line costs only itself: the reading goes on and no error is reported. A lone CR does not
  // end a line, so the two objects around it make one line with something after its value, and
  // both are lost. White space is trimmed in its Unicode sense, including the no-break space and
  // the ideographic space.
  const Case cases[] = {
      {"mixed stream",
       "\n{\"id\":\"a\"}\r\n   \n{bad json\n[1,2]\n\t{\"id\":\"b\",\"type\":\"x\"}  \r\n\r\n{\"id\":\"c\"}",
       {"a", "b", "c"}},
      {"empty", "", {}},
      {"only line ends", "\r\n\n\r\n", {}},
      {"not objects", "\"text\"\n42\ntrue\n[{\"id\":\"x\"}]\n{\"id\":\"d\"}\n", {"d"}},
      {"wrong field types", "{\"id\":\"x\",\"ts\":\"1\"}\n{\"id\":\"y\",\"seq\":1.5}\n{\"id\":7}\n{\"id\":\"e\"}", {"e"}},
      {"anything after the value", "{\"id\":\"x\"} {\"id\":\"y\"}\n{\"id\":\"z\"}\r{\"id\":\"w\"}\n{\"id\":\"f\"}", {"f"}},
      {"unicode white space trimmed", "\xC2\xA0{\"id\":\"g\"}\xE3\x80\x80\n\v{\"id\":\"h\"}\f\n", {"g", "h"}},
      {"unknown keys and case", "{\"ID\":\"i\",\"extra\":{\"deep\":[1]}}\n", {"i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ReplayResult r = decodeAllWays(c.text);
    EXPECT_EQ(ids(r.envelopes), c.want);
    EXPECT_FALSE(r.err) << r.err->text();
  }
}

// Null is treated unlike other values that are not objects: "42" is skipped, but "null" counts as
// an envelope with its defaults. The last null has no line feed and must count too.
TEST(Ndjson, NullLineIsAnEmptyEnvelope) {
  platform::ReplayResult r = decodeAllWays("null\n {\"id\":\"a\",\"ts\":5} \nnull");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.envelopes.size(), 3u);
  EXPECT_EQ(encoded(r.envelopes[0]), encoded(bus::Envelope{}));
  EXPECT_EQ(r.envelopes[1].ts, 5);
  EXPECT_EQ(encoded(r.envelopes[2]), encoded(bus::Envelope{}));
}

// A valid envelope line of exactly n bytes (without its line feed).
std::string lineOf(std::size_t n, char fill = 'x') {
  std::string s = R"({"id":")";
  // The opening part has 7 bytes and the closing part 2, so lineOf(20) gets 11 fill characters. A
  // length below 9 would wrap around in the unsigned subtraction.
  s.append(n - s.size() - 2, fill);
  s += R"("})";
  return s;
}

TEST(Ndjson, LineLengthLimit) {
  // The limit is exclusive: a line of kMax - 1 bytes is accepted and one of kMax bytes is refused,
  // with or without a line feed after it.
  constexpr std::size_t kMax = platform::NdjsonDecoder::kMaxLine;
  const std::string a = lineOf(20, 'a'), b = lineOf(30, 'b');
  struct Case {
    std::string name, text;
    std::size_t want;  // envelopes
    bool tooLong;
  };
  // A line that is too long ends the decoding, unlike a malformed one. What came before it is kept
  // and the valid line after it is not read, so the third case gives 2 envelopes and not 3.
  const Case cases[] = {
      {"longest line with its line feed", a + "\n" + lineOf(kMax - 1) + "\n" + b + "\n", 3, false},
      {"longest last line", a + "\n" + lineOf(kMax - 1), 2, false},
      {"one byte over", a + "\n" + b + "\n" + lineOf(kMax) + "\n" + a + "\n", 2, true},
      {"last line one byte over", a + "\n" + lineOf(kMax), 1, true},
      {"third line far over", a + "\r\n" + b + "\r\n" + lineOf(kMax + 100000) + "\r\n" + a + "\r\n", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ReplayResult r = decodeAllWays(c.text);
    EXPECT_EQ(r.envelopes.size(), c.want);
    ASSERT_EQ(r.err.has_value(), c.tooLong);
    if (c.tooLong) {
      EXPECT_EQ(r.err->text(), "bufio.Scanner: token too long");
    }
  }
}

// ---- Streamed replays over HTTP

TEST_F(RestTest, ReplayDecodesTheStreamAsItArrives) {
  // Lines split across pieces, a CR at the end of one piece and its LF at the
  // start of the next.
  const std::vector<std::string> pieces = {"{\"id\":\"a\"}\r", "\n{\"id\":", "\"b\"}\n\n[1]\nnul", "l\n{\"id\":\"c\"}"};
  rest_.set(Endpoint::Replay, RestReply::stream(pieces));
  rest_.set(Endpoint::ReplayOrder, RestReply::stream(pieces));
  platform::RestClient c = client();
  // Both replays run before the loop body starts, as the list is built first. They must agree,
  // since the two endpoints stream the same pieces.
  for (auto r : {run(c.replay(bg(), replayOf("t"))), run(c.replayOrder(bg(), "o1"))}) {
    ASSERT_FALSE(r.err) << r.err->text();
    // The blank line and "[1]" leave no trace, and the empty id is the null line whose letters
    // were split over two pieces.
    EXPECT_EQ(ids(r.envelopes), (std::vector<std::string>{"a", "b", "", "c"}));
  }
  // An empty 200 answer is an empty list.
  rest_.set(Endpoint::Replay, RestReply::code(200));
  // No body is fine for a replay, whereas for a list such as the routes it is an "EOF" error.
  auto r = run(c.replay(bg(), replayOf("t")));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.envelopes.empty());
}

TEST_F(RestTest, AnswersAreBounded) {
  platform::RestClient c = client();
  // A declared length over 64 MiB fails before anything is read; a body
  // that goes past it while it streams fails there.
  RestReply declared;
  // 70,000,000 bytes are above 64 MiB, which is 67,108,864. The server sends two bytes, so the
  // refusal has to come from the header.
  declared.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000000\r\n\r\n[1";
  rest_.push(Endpoint::Positions, declared);
  // Each piece is exactly 1 MiB: a bracket, 2^20 - 2 spaces and a comma. Sixty-five of them pass
  // the limit by one piece, without a declared length to warn the client.
  std::vector<std::string> pieces(65, "[" + std::string((1 << 20) - 2, ' ') + ",");
  rest_.push(Endpoint::Positions, RestReply::stream(pieces, RestReply::Ending::Hold));
  // The two pushed replies are used in order, the declared length first and the stream second, and
  // both must give the same message.
  for (int i = 0; i < 2; ++i) {
    auto r = run(c.positions(bg()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GET /positions: answer over 64 MiB");
  }
  // A replay's answer is bounded the same way, declared or streamed.
  platform::RestClient small = c.withAnswerLimit(1000);
  RestReply declaredReplay;
  declaredReplay.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: 5000\r\n\r\n{";
  rest_.push(Endpoint::Replay, declaredReplay);
  // Each line has 90 bytes, so twenty make 1800 and go past the limit of 1000 in the twelfth line.
  // No single line is too long, so the error can come only from the total.
  rest_.push(Endpoint::Replay, RestReply::stream(std::vector<std::string>(20, "{\"id\":\"" + std::string(80, 'x') + "\"}\n"),
                                                 RestReply::Ending::Hold));
  for (const char* form : {"declared", "streamed"}) {
    auto r = run(small.replay(bg(), replayOf("t")));
    ASSERT_TRUE(r.err) << form;
    EXPECT_EQ(r.err->text(), "POST /replay: answer over 1000 bytes") << form;
    EXPECT_TRUE(r.err->is(ErrorKind::TooLarge)) << form;
  }
  // A replay that goes on past the limit it asked for is read no further.
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("{\"id\":\"e" + std::to_string(i) + "\"}\n");
  // The stream stays open after its 20 lines and the call has no deadline, so it can return only
  // by stopping at the fifth envelope by itself.
  rest_.set(Endpoint::Replay, RestReply::stream(lines, RestReply::Ending::Hold));
  platform::ReplayRequest req = replayOf("t");
  req.limit = 5;
  auto r = run(c.replay(bg(), req));
  // Reaching the requested number of envelopes is a normal end, not an error like the size limit
  // above.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(ids(r.envelopes), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}

TEST_F(RestTest, ReplayStreamThatEndsEarlyKeepsWhatWasRead) {
  const std::string head = "{\"id\":\"a\"}\n{\"id\":\"b\"}\n";
  struct Case {
    std::string name;
    RestReply reply;
    std::chrono::milliseconds deadline{0};
    std::vector<std::string> want;
    std::string wantErr;  // empty: any error text
    ErrorKind kind = ErrorKind::Other;
  };
  // Whole lines that arrived before the failure are kept in each case. With the lost connection
  // the unfinished fourth line is dropped. With the deadline the third line has no line feed yet
  // but is a complete object, so it counts.
  const Case cases[] = {
      {"line over the limit",
       RestReply::stream({head, lineOf(platform::NdjsonDecoder::kMaxLine + 10) + "\n", head}, RestReply::Ending::Hold),
       {},
       {"a", "b"},
       "bufio.Scanner: token too long"},
      {"connection lost",
       RestReply::stream({head, "{\"id\":\"c\"}\n{\"id\":"}, RestReply::Ending::Abort),
       {},
       {"a", "b", "c"},
       ""},
      {"deadline",
       RestReply::stream({head, "{\"id\":\"c\"}"}, RestReply::Ending::Hold),
       300ms,
       {"a", "b", "c"},
       "context deadline exceeded",
       ErrorKind::DeadlineExceeded},
  };
  platform::RestClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rest_.push(Endpoint::Replay, k.reply);
    // A deadline of zero marks a case without one; such a case gets a context that can be
    // cancelled but does not expire.
    Ctx ctx = k.deadline.count() > 0 ? Context::withTimeout(bg(), k.deadline, testing::testLoop().get_executor()) : Context::withCancel(bg());
    CancelGuard guard(ctx);
    // The number of requests so far is the index that the next one will get; it must be read
    // before the call.
    std::size_t index = rest_.count();
    auto start = Clock::now();
    auto r = run(c.replay(ctx, replayOf("t")));
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_EQ(ids(r.envelopes), k.want);
    ASSERT_TRUE(r.err);
    // The text for a lost connection is left open by the table, so it need only be non-empty.
    if (!k.wantErr.empty()) {
      EXPECT_EQ(r.err->text(), k.wantErr);
    }
    EXPECT_FALSE(r.err->text().empty());
    EXPECT_EQ(r.err->kind(), k.kind);
    // Where the server keeps the stream open, the client must be the one to leave, or the
    // connection would be left hanging.
    if (k.reply.ending == RestReply::Ending::Hold) {
      EXPECT_TRUE(rest_.waitClientLeft(index, kBound));
    }
  }
}

// ---- Cancellation

TEST_F(RestTest, CancelAndDeadlineWhileTheServerIsSilent) {
  RestReply late = RestReply::json("[]");
  // The delay is far longer than the deadlines and bounds used here, so the reply cannot arrive in
  // time to decide a case.
  late.delay = 60s;  // as good as never, for a client with a deadline
  rest_.set(Endpoint::Routes, late);
  rest_.set(Endpoint::Replay, RestReply::never());
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
    bool post;
  };
  const Case cases[] = {
      {"cancel GET", true, false},
      {"deadline GET", false, false},
      {"cancel POST", true, true},
      {"deadline POST", false, true},
  };
  platform::RestClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::size_t index = rest_.count();
    Ctx ctx = k.cancel ? Context::withCancel(bg()) : Context::withTimeout(bg(), 300ms, testing::testLoop().get_executor());
    CancelGuard guard(ctx);
    // For a deadline case this is already the moment of expiry, about 300 ms from now. For a
    // cancel case the thread overwrites it with the real time; it is atomic because two threads
    // use it.
    std::atomic<Clock::time_point> cancelledAt{Clock::now() + 300ms};
    std::thread canceller;
    if (k.cancel) {
      // run() keeps the test's thread busy until the call ends, so the cancel must come from
      // another one. It waits for the request to arrive, so that a call under way is cancelled and
      // not one that has yet to start.
      canceller = std::thread([&] {
        if (rest_.waitRequests(index + 1, kBound)) {
          cancelledAt = Clock::now();
          ctx->cancel();
        }
      });
    }
    std::optional<Error> err;
    if (k.post) {
      auto r = run(c.replay(ctx, replayOf("t")));
      EXPECT_TRUE(r.envelopes.empty());
      err = r.err;
    } else {
      err = errOf(run(c.routes(ctx)));
    }
    auto endedAt = Clock::now();
    // Joined before cancelledAt is read and before the captured locals go out of scope.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(endedAt - cancelledAt.load(), 1s);  // prompt, with a generous margin
    ASSERT_TRUE(err);
    // Failures without an answer name the whole quoted address and write the method as "Get" or
    // "Post". Errors about a status use the upper-case method and the path alone.
    std::string want = k.post ? "Post " + quote(url("/replay")) : "Get " + quote(url("/routes"));
    want += k.cancel ? ": context canceled" : ": context deadline exceeded";
    EXPECT_EQ(err->text(), want);
    EXPECT_EQ(err->kind(), k.cancel ? ErrorKind::Cancelled : ErrorKind::DeadlineExceeded);
    EXPECT_TRUE(rest_.waitClientLeft(index, kBound));
  }
}

// ---- Connections and tasks

TEST_F(RestTest, ConnectionsAreReusedAndTheClientIsShared) {
  rest_.set(Endpoint::Routes, RestReply::json(R"([{"route_id":"r1"}])"));
  platform::RestClient c = client();
  ASSERT_TRUE(run(c.routes(bg())));
  ASSERT_TRUE(run(c.routes(bg())));
  ASSERT_TRUE(run(c.touchThread(bg(), "t")));  // a 204: nothing left unread
  auto seen = rest_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The same connection number shows that the first answer was read to its end, since a connection
  // with unread bytes could not serve a second request.
  EXPECT_EQ(seen[1].http.connectionId, seen[0].http.connectionId);
  EXPECT_EQ(seen[2].http.connectionId, seen[0].http.connectionId);

  // A refused answer whose body is not read costs its connection, nothing more.
  rest_.push(Endpoint::Routes, RestReply::code(500, std::string(100000, 'x')));
  // The large refused answer is pushed once, so the next call gets the normal routes again and
  // must succeed on whatever connection it finds.
  EXPECT_FALSE(run(c.routes(bg())));
  EXPECT_TRUE(run(c.routes(bg())));

  // Tasks at once on one loop share the client and its connections.
  constexpr int kTasks = 4, kCalls = 25;
  // Plain integers are enough for the counts: the tasks run on one loop and switch only where they
  // await.
  int ok = 0, finished = 0;
  auto task = [&]() -> Task<void> {
    Ctx ctx = bg();
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await c.routes(ctx);
      // The checks go from the outside in: the call worked, the answer was not null, it has one
      // route, and it is the expected one.
      if (r && *r && (*r)->size() == 1 && (**r)[0].routeId == "r1") ++ok;
    }
    ++finished;
  };
  // The coroutines use the captures of the task object, so it must outlive them. The wait below
  // keeps it in scope until all have finished.
  for (int t = 0; t < kTasks; ++t) asio::co_spawn(testing::testLoop(), task(), asio::detached);
  testing::runUntil(testing::testLoop(), [&] { return finished == kTasks; });
  // Four tasks with 25 calls each make 100 good answers. A single failed call is not hidden by the
  // others.
  EXPECT_EQ(ok, kTasks * kCalls);
}

TEST(FakePlatform, ServesRestOnTheBusPort) {
  sim::FakePlatform p;
  ASSERT_FALSE(p.error());
  EXPECT_EQ(p.wsUrl(), "ws://127.0.0.1:" + std::to_string(p.port()) + "/ws");
  // The base is derived from the bus address, as in the service's own use of one configured
  // address, and must match the HTTP address that the fake reports.
  platform::RestClient c(testing::testLoop().get_executor(), platform::tradeloomHttpBase(p.wsUrl()), "");
  EXPECT_EQ(c.baseUrl(), p.httpUrl());
  auto prompt = run(c.defaultSystemPrompt(bg()));
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ(*prompt, FakeRest::kDefaultSystemPrompt);
  EXPECT_EQ(p.rest().count(), 1u);
  // The REST request arrived on the shared port but must not be counted as a bus connection.
  EXPECT_EQ(p.bus().connections(), 0u);
}

}  // namespace
}  // namespace tl
