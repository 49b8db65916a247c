/*
 * Runs the platform tools by name against a fake HTTP platform and checks both ends of each call:
 * the text the caller gets back and the request the fake recorded. A typical test sets an
 * endpoint's answer, makes the call through the fixture, compares the result, then reads the last
 * body or target for that endpoint. Expected texts are compared byte for byte, so key order,
 * number spelling, escaping and indentation are all part of what is pinned. The closing test goes
 * through a turn runner instead, because the time limit on a call comes from its configuration.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/turn_runner.h"
#include "service.h"
#include "bus/outbound_queue.h"
#include "loop_util.h"
#include "platform/tools.h"
#include "sim/fake_rest.h"

namespace tl {
namespace {

using sim::Endpoint;
using sim::RestReply;

// GoogleTest builds a new fixture for every test, so answers set on the fake and its request
// counts start fresh each time. Within one test they persist: an answer stays set until it is
// replaced.
class ToolsTest : public ::testing::Test {
 protected:
  // Runs the tool's task on the test loop and hands back its plain result. The default maxOutput
  // of SIZE_MAX leaves the output in effect unbounded, so tests that don't care about size can
  // omit it.
  Result<std::string> call(std::string_view name, std::string_view input, std::int64_t maxLimit = 500,
                           std::size_t maxOutput = SIZE_MAX) {
    return testing::run(platform::callTool(Context::background(), client_, maxLimit, name, input, maxOutput));
  }
  // Folds success and failure into one string, so a table row can state either outcome with a
  // single expected value.
  std::string text(std::string_view name, std::string_view input, std::int64_t maxLimit = 500) {
    auto r = call(name, input, maxLimit);
    return r ? *r : "ERR: " + r.error().text();
  }
  // Passes empty input, so it suits tools that need none; replay would fail on it with a JSON
  // error before the output bound mattered.
  std::string text2(std::string_view name, std::size_t maxOutput) {
    auto r = call(name, "", 500, maxOutput);
    return r ? *r : "ERR: " + r.error().text();
  }
  // The endpoint must already have received a request in this test, since the result of last is
  // dereferenced unchecked.
  std::string lastBody(Endpoint e) { return platform_.rest().last(e)->http.body; }
  std::string lastTarget(Endpoint e) { return platform_.rest().last(e)->http.target; }

  // Must stay declared before client_, whose initializer asks it for the URL; members are built in
  // declaration order and destroyed in reverse, so the fake also outlives the client.
  sim::FakePlatform platform_;
  platform::RestClient client_{testing::testLoop().get_executor(), platform_.httpUrl(), ""};
};

TEST_F(ToolsTest, ReplayDefaultsAndClamping) {
  struct Case {
    std::string input;
    std::int64_t maxLimit;
    std::string body;
  };
  // A limit that is missing, zero, negative or above maxLimit becomes maxLimit: 501 turns into
  // 500, while 499 passes unchanged. With maxLimit 0 the field is left out altogether, even when
  // the input asks for 10. The last row shows that "Topic" matches regardless of case, "extra" is
  // dropped, and filters are re-encoded with sorted keys, 1.50 as 1.5 and angle brackets escaped.
  const Case cases[] = {
      {R"({"topic":"t"})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":0})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":-3})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":501})", 500, R"({"topic":"t","limit":500,"direction":"desc"})"},
      {R"({"topic":"t","limit":499,"direction":"asc"})", 500, R"({"topic":"t","limit":499,"direction":"asc"})"},
      {R"({"topic":"t","limit":10})", 0, R"({"topic":"t","direction":"desc"})"},
      {R"({"Topic":"t","start_id":"a","since_ts":5,"filters":{"b":1.50,"a":"<x>"},"extra":true})", 500,
       R"({"topic":"t","start_id":"a","since_ts":5,"limit":500,"direction":"desc","filters":{"a":"\u003cx\u003e","b":1.5}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text("replay", c.input, c.maxLimit), "null") << c.input;  // the fake's empty stream
    EXPECT_EQ(lastBody(Endpoint::Replay), c.body) << c.input;
  }
}

TEST_F(ToolsTest, InputErrorsComeBeforeAnyRequest) {
  struct Case {
    std::string name, input, error;
  };
  // A null input counts as an object without fields, so it fails on the missing topic and not on
  // syntax. In "topic=t" the parser takes the t as the start of true and stops at the o. The last
  // two rows pair an unknown name with empty input and still get the name error, so the name is
  // checked before the input is parsed; names are also case-sensitive.
  const Case cases[] = {
      {"replay", "{}", "topic is required"},
      {"replay", R"({"topic":""})", "topic is required"},
      {"replay", "null", "topic is required"},
      {"replay", "", "unexpected end of JSON input"},
      {"replay", "topic=t", "invalid character 'o' in literal true (expecting 'r')"},
      {"replay", "<topic>", "invalid character '<' looking for beginning of value"},
      {"replay", R"({"topic":5})", "json: cannot unmarshal number 5 into field topic of type string"},
      {"replay", R"({"topic":"t","limit":"9"})", "json: cannot unmarshal string into field limit of type int64"},
      {"get_open_orders", "{}", "topic is required"},
      {"get_open_orders", "", "unexpected end of JSON input"},
      {"get_order_history", R"({"order_id":""})", "order_id is required"},
      {"get_order_history", "[1]", "json: cannot unmarshal array into value of type object"},
      {"explore", R"({"limit":1.5})", "json: cannot unmarshal number 1.5 into field limit of type int64"},
      {"List_routes", "{}", "unknown tool \"List_routes\""},
      {"", "", "unknown tool \"\""},
      {"tool\nname", "", "unknown tool \"tool\\nname\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.name, c.input), "ERR: " + c.error) << c.name << " " << c.input;
  // A second brace where a key must stand is already a syntax error. Just the prefix is compared,
  // so the wording for this input is left open.
  std::string huge(1 << 20, '{');
  EXPECT_TRUE(text("replay", huge).starts_with("ERR: ")) << "huge input";
  // Covers every call above, the table and the huge input alike: none of them may reach the
  // platform.
  EXPECT_EQ(platform_.rest().count(), 0u);
}

TEST_F(ToolsTest, ToolsWithoutInputIgnoreIt) {
  for (const char* name : {"list_routes", "get_status", "get_accounts", "get_positions"}) {
    EXPECT_FALSE(text(name, "certainly not json").starts_with("ERR")) << name;
  }
}

TEST_F(ToolsTest, ExploreQueries) {
  struct Case {
    std::string input, target;
  };
  // Empty input is accepted here, unlike for replay. Parameters come out in the order limit,
  // prefix, types, form-encoded with a space as + and a comma as %2C. Empty parts of types are
  // dropped, so "a,,b" becomes a,b and ",,," removes the parameter, but spaces are kept. The limit
  // is not clamped to the default maxLimit of 500: 100000 goes through, and -1 is omitted.
  const Case cases[] = {
      {"", "/explore"},
      {"{}", "/explore"},
      {R"({"prefix":"fx","limit":20,"types":"market,order"})", "/explore?limit=20&prefix=fx&types=market%2Corder"},
      {R"({"types":"a,,b"})", "/explore?types=a%2Cb"},
      {R"({"types":" a"})", "/explore?types=+a"},
      {R"({"types":",,,"})", "/explore"},
      {R"({"limit":100000})", "/explore?limit=100000"},
      {R"({"limit":-1,"prefix":"a b&c"})", "/explore?prefix=a+b%26c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text("explore", c.input), "[]") << c.input;
    EXPECT_EQ(lastTarget(Endpoint::Explore), c.target) << c.input;
  }
}

TEST_F(ToolsTest, OrderTools) {
  platform_.rest().set(Endpoint::OpenOrders, RestReply::json(R"(["o1","o<2>"])"));
  EXPECT_EQ(text("get_open_orders", R"({"topic":"x"})"), "[\n  \"o1\",\n  \"o\\u003c2\\u003e\"\n]");
  EXPECT_EQ(lastBody(Endpoint::OpenOrders), R"({"topic":"x"})");
  EXPECT_EQ(lastTarget(Endpoint::OpenOrders), "/orders/open");

  // The event's own fields are written out even when the stream lacks them, as empty strings for
  // version, source and topic. The payload is only re-indented: b stays ahead of a, and 1.50 keeps
  // its zero.
  platform_.rest().set(Endpoint::ReplayOrder,
                       RestReply::stream({R"({"id":"e1","type":"order","ts":5,"payload":{"b": 2, "a" :[1.50]}})" "\n"}));
  EXPECT_EQ(text("get_order_history", R"({"order_id":"o1"})"),
            "[\n  {\n    \"id\": \"e1\",\n    \"type\": \"order\",\n    \"version\": \"\",\n    \"ts\": 5,\n"
            "    \"source\": \"\",\n    \"topic\": \"\",\n    \"payload\": {\n      \"b\": 2,\n      \"a\": [\n"
            "        1.50\n      ]\n    }\n  }\n]");
  EXPECT_EQ(lastBody(Endpoint::ReplayOrder), R"({"order_id":"o1"})");
  // A 200 without events renders as null, whereas a 201 is an error although it is a success code
  // in HTTP.
  platform_.rest().set(Endpoint::ReplayOrder, RestReply::code(200));
  EXPECT_EQ(text("get_order_history", R"({"order_id":"o1"})"), "null");
  platform_.rest().set(Endpoint::ReplayOrder, RestReply::code(201));
  EXPECT_EQ(text("get_order_history", R"({"order_id":"o1"})"), "ERR: POST /orders/replay: status 201");
}

TEST_F(ToolsTest, EmptyAndNullAnswers) {
  struct Case {
    std::string name;
    Endpoint e;
    std::string body, want;
  };
  // For accounts and positions a null answer becomes an empty list; routes, explore, open orders
  // and status pass null through.
  const Case cases[] = {
      {"list_routes", Endpoint::Routes, "[]", "[]"},
      {"list_routes", Endpoint::Routes, "null", "null"},
      {"explore", Endpoint::Explore, "null", "null"},
      {"get_open_orders", Endpoint::OpenOrders, "null", "null"},
      {"get_accounts", Endpoint::Accounts, "null", "[]"},
      {"get_accounts", Endpoint::Accounts, "[]", "[]"},
      {"get_positions", Endpoint::Positions, "null", "[]"},
      {"get_status", Endpoint::Status, "null", "null"},
      {"get_status", Endpoint::Status, "{}", "{}"},
  };
  for (const auto& c : cases) {
    platform_.rest().set(c.e, RestReply::json(c.body));
    // The same input serves all rows: get_open_orders requires the topic, and the others accept it
    // without complaint.
    EXPECT_EQ(text(c.name, R"({"topic":"x"})"), c.want) << c.name << " " << c.body;
  }
  platform_.rest().set(Endpoint::Status, RestReply::code(503));
  EXPECT_EQ(text("get_status", ""), "ERR: GET /status: status 503");
}

TEST_F(ToolsTest, Rendering) {
  // Routes pass through known fields: the empty account_id, the zero maker fee and the unknown key
  // vanish, and the tick size must not turn into exponent form.
  platform_.rest().set(Endpoint::Routes, RestReply::json(
      R"([{"route_id":"r1","account_id":"","symbol":"EURUSD","venue":"fx","tick_size":0.00001,"book_depth":10,)"
      R"("maker_fee_percent":0,"taker_fee_percent":0.02,"topics":{"market":"m.eurusd","order":"o.eurusd"},"unknown":1}])"));
  EXPECT_EQ(text("list_routes", ""),
            "[\n  {\n    \"route_id\": \"r1\",\n    \"symbol\": \"EURUSD\",\n    \"venue\": \"fx\",\n"
            "    \"tick_size\": 0.00001,\n    \"book_depth\": 10,\n    \"taker_fee_percent\": 0.02,\n"
            "    \"topics\": {\n      \"market\": \"m.eurusd\",\n      \"order\": \"o.eurusd\"\n    }\n  }\n]");

  // Status is decoded and encoded again, so keys are sorted at both levels, 1.50 becomes 1.5 and
  // 1e2 becomes 100.
  platform_.rest().set(Endpoint::Status, RestReply::json(R"({"zeta":1.50,"alpha":{"y":[1e2,true,null],"b":"x"}})"));
  EXPECT_EQ(text("get_status", ""),
            "{\n  \"alpha\": {\n    \"b\": \"x\",\n    \"y\": [\n      100,\n      true,\n      null\n    ]\n  },\n"
            "  \"zeta\": 1.5\n}");

  // Positions keep their original text apart from whitespace, so z stays before a and 1.50 is
  // unchanged; an element that is not an object, such as 7, is passed along too.
  platform_.rest().set(Endpoint::Positions, RestReply::json(R"([{"z":1.50,"a":[1, 2]}, 7])"));
  EXPECT_EQ(text("get_positions", ""),
            "[\n  {\n    \"z\": 1.50,\n    \"a\": [\n      1,\n      2\n    ]\n  },\n  7\n]");
}

// A result over the bound is replaced by an error that says how large it
// was; an answer whose raw text is over it already is not read on.
TEST_F(ToolsTest, ResultsOverTheBoundAreRefused) {
  const std::string over = "output of {} bytes is over the limit of 64 bytes for a tool result; ask for less";
  // The format string is a runtime value, which fmt accepts only when wrapped in fmt::runtime.
  auto overBy = [&](std::size_t n) { return "ERR: " + fmt::format(fmt::runtime(over), n); };
  const std::string items = R"([{"symbol":"EURUSD","qty":1},{"symbol":"USDJPY","qty":2}])";  // 57 bytes
  const std::string indented = *json::encodeIndent(json::Raw(items));                      // 96 bytes
  std::string big = "[" + std::string(100, ' ') + "1]";                                    // 103 bytes

  platform_.rest().set(Endpoint::Positions, RestReply::json(big));
  EXPECT_EQ(text2("get_positions", 64), overBy(big.size()));  // declared length
  platform_.rest().set(Endpoint::Positions, RestReply::json(items));
  // The raw 57 bytes fit within 64, so it is the indentation that pushes this result over; the
  // size reported is that of the indented text.
  EXPECT_EQ(text2("get_positions", 64), overBy(indented.size()));  // indented
  // The bound is inclusive: a result of exactly that size is returned.
  EXPECT_EQ(text2("get_positions", indented.size()), indented);
  // With room to read it, the same answer shrinks to 7 bytes once its padding is gone, which shows
  // that the earlier refusal was about the raw length.
  platform_.rest().set(Endpoint::Positions, RestReply::json(big));
  EXPECT_EQ(text2("get_positions", 1 << 20), "[\n  1\n]");

  // A streamed replay is read up to the bound: at least that much arrived.
  platform_.rest().set(Endpoint::Replay,
                       RestReply::stream({std::string(40, ' '), std::string(40, ' '), "{}\n"}, RestReply::Ending::Hold));
  // The first two pieces add up to 80 bytes, past the bound of 64. How much has arrived when
  // reading stops can vary, so the checks below leave the number out.
  auto r = call("replay", R"({"topic":"t"})", 500, 64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("output of ")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(" bytes is over the limit of 64 bytes for a tool result; ask for less"));
}

TEST(ToolDeadline, TheCallIsBoundedAndReleased) {
  sim::FakePlatform platform;
  platform.rest().set(Endpoint::Routes, RestReply::never());
  config::Config cfg;
  cfg.openAi.apiKey = "k";
  cfg.toolCallTimeoutMs = 200;
  auto client = std::make_shared<platform::RestClient>(testing::testLoop().get_executor(), platform.httpUrl(), "");
  bus::OutboundQueue queue(testing::testLoop().get_executor());
  auto runner = std::move(*buildTurnRunner(cfg, client, queue, "", {}));
  auto t0 = std::chrono::steady_clock::now();
  // The background context carries no deadline of its own, so the 200 ms from the configuration is
  // what ends this call.
  auto r = testing::run(runner->runTool(Context::background(), "list_routes", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + platform.httpUrl() + "/routes\": context deadline exceeded");
  // Three seconds leaves ample slack over 200 ms for a slow machine while still catching a call
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(platform.rest().waitClientLeft(0));

  // No time at all: requests fail at once, input errors still come first.
  cfg.toolCallTimeoutMs = 0;
  auto none = std::move(*buildTurnRunner(cfg, client, queue, "", {}));
  // Taken before the calls on the second runner, so the equal count at the end shows that neither
  // the timed-out request nor the two input errors reached the platform.
  std::size_t before = platform.rest().count();
  r = testing::run(none->runTool(Context::background(), "get_status", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + platform.httpUrl() + "/status\": context deadline exceeded");
  EXPECT_EQ(testing::run(none->runTool(Context::background(), "replay", "{}")).error().text(), "topic is required");
  EXPECT_EQ(testing::run(none->runTool(Context::background(), "nope", "")).error().text(), "unknown tool \"nope\"");
  EXPECT_EQ(platform.rest().count(), before);
}

}  // namespace
}  // namespace tl
