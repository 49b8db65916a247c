// The simulated platform over loopback: its bus (routing with wildcards, the
// duplicate-name refusal, durable storage, answers to malformed frames), its
// REST API, its scripted model, and the chat client holding a conversation
// with the service process through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>
#include <tuple>

#include "http_fetch.h"
#include "base/context.h"
#include "bus/websocket.h"
#include "bus/wire.h"
#include "http/http_client.h"
#include "json/json.h"
#include "loop_util.h"
#include "sim/sim_platform.h"
#include "test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

const std::string kService = TL_OPENAI_BIN;
const std::string kChat = TL_CHAT_BIN;

// One bus client: a real WebSocket connection to the simulator.
class BusClient {
 public:
  // A client is returned only after its first envelope has been read and kept as hello_, so the
  // next() calls of a test start with whatever follows the handshake. An empty name sends no
  // X-Service-Name header. A refused handshake comes back as the error of the dial with its HTTP
  // status, which is how the tests see 409 and 400.
  static Result<std::unique_ptr<BusClient>> dial(const std::string& url, const std::string& name = "") {
    bus::ws::Headers headers;
    if (!name.empty()) headers.emplace_back("X-Service-Name", name);
    bus::ws::DialOptions options{url, headers, 5000ms};
    auto c = testing::run(bus::ws::dial(Context::background(), options));
    if (!c) return Unexpected(c.error());
    // The constructor is private, so std::make_unique could not call it.
    auto client = std::unique_ptr<BusClient>(new BusClient(std::move(*c)));
    auto hello = client->next();
    if (!hello) return Unexpected(hello.error());
    client->hello_ = *hello;
    return client;
  }

  const bus::Envelope& hello() const { return hello_; }

  // ASSERT_TRUE needs a function returning void, and a failure here leaves send(), not the test
  // that called it. Success means that the frame was written, not that the bus has acted on it
  // yet.
  void send(const std::string& frame) { ASSERT_TRUE(testing::run(conn_->write(frame))); }
  void sub(const std::string& pattern) { send(*json::encode(bus::ClientCmd{"sub", pattern, std::nullopt})); }
  // The topic of the command stays empty, since the envelope carries the topic to route by.
  void pub(bus::Envelope e) { send(*json::encode(bus::ClientCmd{"pub", "", std::move(e)})); }

  // The next envelope, within a bound.
  Result<bus::Envelope> next(std::chrono::milliseconds limit = 5000ms) {
    // The deadline is absolute and computed anew on each call, so a loop over next() may wait up
    // to the full limit for each envelope.
    auto msg = testing::run(conn_->read(bus::ws::Clock::now() + limit));
    if (!msg) return Unexpected(msg.error());
    bus::Envelope e;
    if (auto r = json::decode(*msg, e); !r) return Unexpected(r.error());
    return e;
  }
  // The topics of the envelopes delivered before the one on "sync".
  std::vector<std::string> topicsUntilSync() {
    // Reading up to a marker published last shows both what arrived and what did not, without a
    // fixed pause. This relies on a connection receiving envelopes in the order of publication and
    // on the client having subscribed to "sync". Without that subscription next() fails after five
    // seconds, and the topics gathered so far are returned with the failure recorded.
    std::vector<std::string> out;
    for (;;) {
      auto e = next();
      if (!e) {
        ADD_FAILURE() << e.error().text();
        return out;
      }
      if (e->topic == "sync") return out;
      out.push_back(e->topic);
    }
  }

 private:
  explicit BusClient(std::unique_ptr<bus::ws::WebSocket> c) : conn_(std::move(c)) {}
  std::unique_ptr<bus::ws::WebSocket> conn_;
  bus::Envelope hello_;
};

// The thread decides the kind of envelope: without one it is a plain "note" and ttl is ignored,
// with one it is durable and carries the role and thread_id that storage per thread goes by. The
// fields are fixed or taken from the arguments, so two calls with equal arguments encode alike.
// Tests use that to compare a received envelope with a newly built one.
bus::Envelope envelope(const std::string& id, const std::string& topic, const std::string& thread = "",
                       std::int64_t ttl = 0) {
  bus::Envelope e;
  e.id = id;
  e.type = thread.empty() ? "note" : "agent.message";
  e.version = "1.1";
  e.ts = 1;
  e.source = "tester";
  e.topic = topic;
  // The id goes into the JSON unescaped, so it must hold no quotes or backslashes; "a" gives
  // {"n":"a"}.
  e.payload = json::Raw(R"({"n":")" + id + R"("})");
  if (!thread.empty()) {
    e.durable = true;
    e.ttl = ttl;
    e.persistentMeta = {{"role", json::Value("user")}, {"thread_id", json::Value(thread)}};
  }
  return e;
}

class SimTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a simulator that did not
  // start.
  void SetUp() override { ASSERT_FALSE(sim_.error()); }

  // A failed dial is recorded and gives null, so callers assert on the pointer before using it.
  // Tests that expect a refusal call BusClient::dial directly instead.
  std::unique_ptr<BusClient> client(const std::string& name = "") {
    auto c = BusClient::dial(sim_.wsUrl(), name);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // One exchange with the simulator: status and body.
  std::pair<int, std::string> rest(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                                   http::Headers headers = {}) {
    http::Request req{method, sim_.httpUrl() + path, std::move(headers), std::move(body)};
    Ctx ctx = Context::withTimeout(Context::background(), 10s, testing::testLoop().get_executor());
    auto r = testing::run(testing::fetch(client_, ctx, req));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {0, ""};
    return {r->first.status, r->second};
  }

  // Each test gets its own fixture and with it a fresh simulator, so names, threads and
  // subscriptions do not carry over. Members are destroyed in reverse order, so client_ goes
  // before the simulator it talks to.
  sim::SimPlatform sim_{sim::SimPlatform::Options{}};
  http::Client client_{testing::testLoop().get_executor()};
};

TEST_F(SimTest, RoutingWithWildcards) {
  // Each subscriber, its pattern, and what it must receive of what the publisher sends.
  struct Case {
    std::string pattern;
    // The topics are listed in the order of publication, because the comparison is between whole
    // vectors.
    std::vector<std::string> gets;
  };
  // A ">" stands for one or more trailing tokens: "market.>" gets "market.fx" and
  // "market.fx.EURUSD" but not "market". A "*" stands for exactly one token, so "market.*" gets
  // "market.fx" and leaves out "market.fx.EURUSD". The pattern "*" matches "sync" as well, which
  // does no harm since reading stops at the first envelope on that topic.
  const std::vector<Case> cases = {
      {"market.>", {"market.fx.EURUSD", "market.crypto.BTCUSD", "market.fx"}},
      {"market.*.EURUSD", {"market.fx.EURUSD"}},
      {"market.fx.EURUSD", {"market.fx.EURUSD"}},
      {"market.*", {"market.fx"}},
      {"orders.>", {"orders.fx.EURUSD"}},
      {"*", {"market"}},
  };
  std::vector<std::unique_ptr<BusClient>> subs;
  for (const auto& c : cases) {
    subs.push_back(client());
    ASSERT_TRUE(subs.back());
    subs.back()->sub(c.pattern);
    subs.back()->sub("sync");
  }
  auto publisher = client("feed");
  ASSERT_TRUE(publisher);
  publisher->sub("market.fx.*");  // its own publications come back to it
  publisher->sub("sync");
  // The subscriptions travel over separate connections, so the publisher must not start until the
  // bus has registered them, or early envelopes would miss their readers. Six subscribers with two
  // patterns each and the publisher's own two make 14.
  ASSERT_TRUE(sim_.bus().waitSubscriptions(2 * cases.size() + 2, 5s));

  for (const char* topic : {"market.fx.EURUSD", "market.crypto.BTCUSD", "market.fx", "orders.fx.EURUSD", "market"}) {
    publisher->pub(envelope(std::string("m-") + topic, topic));
  }
  // This ends the reading loop of the subscribers and of the publisher, so it has to follow the
  // last topic under test.
  publisher->pub(envelope("end", "sync"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(subs[i]->topicsUntilSync(), cases[i].gets) << cases[i].pattern;
  }
  // "market.fx" has one token too few for "market.fx.*", so a single topic comes back.
  EXPECT_EQ(publisher->topicsUntilSync(), std::vector<std::string>{"market.fx.EURUSD"});

  // What arrives is the bare envelope as published.
  publisher->pub(envelope("again", "orders.fx.EURUSD"));
  // Index 4 is the "orders.>" subscriber. It has already read past its "sync", so the next
  // envelope is the one just published.
  auto e = subs[4]->next();
  ASSERT_TRUE(e);
  EXPECT_EQ(*json::encode(*e), *json::encode(envelope("again", "orders.fx.EURUSD")));
}

TEST_F(SimTest, HandshakeAndASecondLiveConnectionUnderOneName) {
  auto first = client("svc");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hello().type, "control.ack");
  ASSERT_TRUE(first->hello().ack);
  // The bus hands out the connection id in the reason of the acknowledgement.
  const std::string cid = first->hello().ack->reason;
  EXPECT_FALSE(cid.empty());

  // The first connection is still open here, which is what makes the name a duplicate.
  auto second = BusClient::dial(sim_.wsUrl(), "svc");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrorKind::HttpStatus));
  EXPECT_EQ(second.error().status(), 409);
  // The dot separates the tokens of a topic; a name containing one is refused as a bad request,
  // not as a conflict.
  auto badName = BusClient::dial(sim_.wsUrl(), "a.b");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().status(), 400);

  // User interfaces come without a name, any number of them, each with its own cid.
  auto ui1 = client();
  auto ui2 = client();
  ASSERT_TRUE(ui1 && ui2);
  EXPECT_NE(ui1->hello().ack->reason, cid);
  EXPECT_NE(ui1->hello().ack->reason, ui2->hello().ack->reason);

  // Once the first connection has gone, the name is free again.
  first.reset();
  // The bus learns of the closed connection in its own time, so the test polls until the list of
  // services is empty. The two nameless clients are still connected, so the wait also depends on
  // their not being listed there. If the deadline passes, the dial that follows fails and reports
  // it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!sim_.bus().stats().services.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto again = client("svc");
  ASSERT_TRUE(again);
  // The name can be reused, but the id belongs to the connection and is new.
  EXPECT_NE(again->hello().ack->reason, cid);
}

TEST_F(SimTest, DurableEnvelopesStoredPerThreadOldestFirst) {
  auto c = client("svc");
  ASSERT_TRUE(c);
  // The client listens to "sync" alone, so its publications on the agent topics do not come back
  // to it.
  c->sub("sync");
  c->pub(envelope("a", "agent.t1", "t1"));
  c->pub(envelope("live", "agent.t1"));  // not durable: delivered, not stored
  c->pub(envelope("b", "agent.t2", "t2"));
  c->pub(envelope("c", "agent.t1", "t1", 3600));
  // The lifetime of one second has to outlast the reads of the other threads that come before the
  // first look at t3.
  c->pub(envelope("brief", "agent.t3", "t3", 1));
  c->pub(envelope("end", "sync"));
  // Frames of one connection are taken in order, so once the marker is back the bus has dealt with
  // the publications before it and the REST reads can expect to find them.
  ASSERT_TRUE(c->topicsUntilSync().empty());

  // Reads a thread over REST and reduces it to the ids in the order of the answer, which makes the
  // oldest-first rule visible. The lambda also requires status 200, so a thread that is unknown or
  // has expired must answer with an empty list, not an error.
  auto ids = [&](const std::string& thread) {
    auto [status, body] = rest("GET", "/threads/" + thread + "/messages");
    EXPECT_EQ(status, 200);
    std::vector<bus::Envelope> stored;
    EXPECT_TRUE(json::decode(body, stored)) << body;
    std::vector<std::string> out;
    for (const auto& e : stored) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids("t1"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids("t2"), std::vector<std::string>{"b"});
  EXPECT_TRUE(ids("nobody").empty());
  auto [status, body] = rest("GET", "/threads/t2/messages");
  // The whole body is compared, so the stored envelope must come back exactly as encoded, with
  // nothing added around it but the array brackets.
  EXPECT_EQ(body, "[" + *json::encode(envelope("b", "agent.t2", "t2")) + "]");

  // A ttl of one second: stored, then gone.
  EXPECT_EQ(ids("t3"), std::vector<std::string>{"brief"});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ids("t3").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The loop can also end on its deadline, so the result is checked once more.
  EXPECT_TRUE(ids("t3").empty());
}

TEST_F(SimTest, MalformedFramesAreAnsweredAndTheConnectionStays) {
  auto c = client();
  ASSERT_TRUE(c);
  // Each frame is paired with a part of the expected complaint. In the last pair the envelope is
  // durable but lacks the metadata for storage: the bus still delivers it and says that it was not
  // stored. The client has no subscription on "t", so the complaint is what it reads next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "malformed frame: invalid character"},
      {R"([1,2])", "malformed frame"},
      {R"({"cmd":"pub"})", "a pub frame needs a body"},
      {R"({"cmd":"dance"})", "unknown cmd \"dance\""},
      {R"({"topic":"x"})", "a frame needs a cmd"},
      {R"({"cmd":"sub","topic":"a.>.b"})", "\">\" before the last token"},
      {R"({"cmd":"sub","topic":"a..b"})", "empty token"},
      {R"({"cmd":"pub","body":{"type":"x","topic":"a.*"}})", "wildcard in the topic"},
      {R"({"cmd":"pub","body":{"type":"x","topic":"t","durable":true}})", "delivered, not stored"},
  };
  // Frames and answers go in lockstep. A frame without an answer fails at the read, and a surplus
  // answer would be taken for that of the next frame.
  for (const auto& [frame, why] : cases) {
    c->send(frame);
    auto e = c->next();
    ASSERT_TRUE(e) << frame;
    EXPECT_EQ(e->type, "control.error") << frame;
    std::string text;
    // Decoding first removes the JSON escapes, so the quotes around "dance" can be searched for as
    // they are.
    ASSERT_TRUE(json::decode(e->payload.view(), text)) << e->payload.text();  // a JSON string
    EXPECT_NE(text.find(why), std::string::npos) << frame << " -> " << text;
  }
  // No wait is needed between the two calls, since both frames use the same connection and are
  // handled in order.
  c->sub("still.here");
  c->pub(envelope("ok", "still.here"));
  auto e = c->next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "ok");
}

TEST_F(SimTest, RestAnswersAndRefusals) {
  // Splits an answer with one JSON envelope per line. For "A\nB\n" the pieces start at 0 and 2,
  // and at then reaches 4, the size, which ends the loop. An empty body gives an empty list.
  auto lines = [](const std::string& ndjson) {
    std::vector<bus::Envelope> out;
    std::size_t at = 0;
    while (at < ndjson.size()) {
      std::size_t nl = ndjson.find('\n', at);
      bus::Envelope e;
      EXPECT_TRUE(json::decode(ndjson.substr(at, nl - at), e));
      out.push_back(e);
      at = nl + 1;
    }
    return out;
  };
  // Without a direction the replay starts from the newest envelope.
  auto [s1, newest] = rest("POST", "/replay", R"({"topic":"market.sim-fx.EURUSD","limit":3})");
  EXPECT_EQ(s1, 200);
  auto desc = lines(newest);
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_TRUE(desc[0].ts > desc[1].ts && desc[1].ts > desc[2].ts);
  EXPECT_TRUE(desc[0].replayed);
  auto [s2, oldest] = rest("POST", "/replay", R"({"topic":"market.sim-fx.EURUSD","limit":2,"direction":"asc"})");
  auto asc = lines(oldest);
  ASSERT_EQ(asc.size(), 2u);
  EXPECT_LT(asc[0].ts, asc[1].ts);
  // Even the later of the two oldest is older than the last of the three newest. Ascending order
  // therefore starts from the far end of the history and does not merely reverse the newest
  // entries, and the topic must hold at least five envelopes.
  EXPECT_LT(asc[1].ts, desc[2].ts);

  auto [s3, tools] = rest("GET", "/admin/agent-tools");
  std::vector<std::map<std::string, json::Value>> catalogue;
  ASSERT_TRUE(json::decode(tools, catalogue));
  std::vector<std::string> names;
  // The reference is not const because operator[] of std::map may insert.
  for (auto& t : catalogue) {
    names.push_back(t["name"].asString());
    EXPECT_EQ(t["input_schema"].asMap().at("type"), json::Value("object"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_routes", "replay", "explore", "get_status", "get_accounts",
                                             "get_positions", "get_open_orders", "get_order_history"}));
  EXPECT_EQ(rest("POST", "/orders/open", R"({"topic":"orders.sim-fx.EURUSD"})").second, R"(["ord-1001","ord-1002"])");
  // The answer is compared as text, which pins the order of the keys and shows the limit cutting
  // the list after two entries.
  EXPECT_EQ(rest("GET", "/explore?prefix=orders.&limit=2&types=order").second,
            R"([{"route_id":"eurusd-sim","symbol":"EURUSD","topic":"orders.sim-fx.EURUSD","type":"order","venue":"sim-fx"},)"
            R"({"route_id":"btcusd-sim","symbol":"BTCUSD","topic":"orders.sim-crypto.BTCUSD","type":"order","venue":"sim-crypto"}])");

  // The REST error text is searched without decoding it, so its quotes are still escaped: the
  // three backslashes and a quote in the source stand for one backslash and a quote in the body.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, int, std::string>> refusals = {
      {"POST", "/replay", "nope", 400, "the body is not the expected JSON object: invalid character"},
      {"POST", "/replay", "{}", 400, "topic is required"},
      {"POST", "/replay", R"({"topic":"t","direction":"sideways"})", 400, "neither \\\"asc\\\" nor \\\"desc\\\""},
      {"POST", "/orders/open", R"({"topic":5})", 400, "expected JSON object"},
      {"POST", "/orders/replay", R"({"order_id":"ord-9"})", 404, "no order \\\"ord-9\\\""},
      {"GET", "/explore?limit=ten", std::nullopt, 400, "limit \\\"ten\\\" is not a positive integer"},
      {"GET", "/nowhere", std::nullopt, 404, "no endpoint GET \\\"/nowhere\\\""},
  };
  for (const auto& [method, path, body, status, why] : refusals) {
    auto [s, text] = rest(method, path, body);
    EXPECT_EQ(s, status) << path;
    // The prefix check holds refusals to one shape, a JSON object that begins with a string under
    // "error".
    EXPECT_TRUE(text.starts_with("{\"error\":\"") && text.find(why) != std::string::npos) << path << ": " << text;
  }
  auto [s4, statusBody] = rest("GET", "/status");
  EXPECT_EQ(s4, 200);
  EXPECT_NE(statusBody.find(R"("status":"ok")"), std::string::npos);
}

// The chunks of a streamed answer: the text, the tool call and the finish reason.
struct Streamed {
  // The tool name and arguments are joined over the chunks, while callId and finish keep the last
  // value seen.
  std::string text, callId, tool, arguments, finish;
  bool done = false;
};

// Works on a complete body, not on a live stream. Each chunk must have at least one choice,
// because the calls to at() throw on a missing key or element; a chunk carrying nothing but usage
// would not pass.
Streamed readStream(const std::string& body) {
  Streamed s;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find("\n\n", at);
    // Six is the length of "data: ". For "data: {}\n\n" at offset 0 the blank line is found at 8,
    // which leaves two characters, "{}".
    std::string data = body.substr(at + 6, end - at - 6);
    // Moving on before the check for the end marker lets both paths of the loop advance.
    at = end;
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    json::Value chunk;
    EXPECT_TRUE(json::decode(data, chunk)) << data;
    const auto& choice = chunk.asMap().at("choices").asList().at(0).asMap();
    const auto& delta = choice.at("delta").asMap();
    // The content may be absent or null, as in a delta that holds a tool call, so its type is
    // checked before it is added.
    if (auto c = delta.find("content"); c != delta.end() && c->second.isString()) s.text += c->second.asString();
    if (auto t = delta.find("tool_calls"); t != delta.end()) {
      const auto& call = t->second.asList().at(0).asMap();
      // Later fragments of a call may leave out the id and the name, but the arguments are
      // required in each one. Just the first call of a delta is read.
      if (auto id = call.find("id"); id != call.end()) s.callId = id->second.asString();
      const auto& fn = call.at("function").asMap();
      if (auto n = fn.find("name"); n != fn.end()) s.tool += n->second.asString();
      s.arguments += fn.at("arguments").asString();
    }
    if (choice.at("finish_reason").isString()) s.finish = choice.at("finish_reason").asString();
  }
  return s;
}

TEST_F(SimTest, ModelCallsAToolAnswersFromItAndChecksToolMessages) {
  const http::Headers auth = {{"Authorization", "Bearer sim-key"}, {"Content-Type", "application/json"}};
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"list_routes","parameters":{"type":"object"}}}])";
  const std::string user = R"({"role":"user","content":"Which routes are there?"})";
  // Builds the request from a comma-separated run of messages, so that each case below varies the
  // conversation and nothing else. The headers are a parameter for the sake of the case without
  // authorization.
  auto post = [&](const std::string& messages, const http::Headers& headers) {
    return rest("POST", "/v1/chat/completions",
                R"({"model":"gpt-4.1","messages":[)" + messages + "]," + tools + R"(,"stream":true})", headers);
  };

  auto [s1, first] = post(user, auth);
  ASSERT_EQ(s1, 200);
  Streamed call = readStream(first);
  EXPECT_EQ(call.tool, "list_routes");
  EXPECT_EQ(call.arguments, "{}");
  EXPECT_EQ(call.finish, "tool_calls");
  EXPECT_FALSE(call.callId.empty());
  EXPECT_TRUE(call.done);

  const std::string routes = rest("GET", "/routes").second;
  std::string toolMessage = R"({"role":"tool","tool_call_id":")" + call.callId + R"(","content":)";
  // The tool output is itself JSON and has to become a JSON string. appendString supplies the
  // surrounding quotes and the escapes, which is why none are written around it.
  json::appendString(toolMessage, routes);
  toolMessage += "}";
  // The id taken from the first answer links this message to the tool message; the checks on the
  // sequence below go by that link.
  const std::string assistant = R"({"role":"assistant","tool_calls":[{"id":")" + call.callId +
                                R"(","type":"function","function":{"name":"list_routes","arguments":"{}"}}]})";
  auto [s2, second] = post(user + "," + assistant + "," + toolMessage, auth);
  ASSERT_EQ(s2, 200);
  Streamed answer = readStream(second);
  // The sentence is made from the routes passed back in the tool message, so it shows that the
  // model read them.
  EXPECT_EQ(answer.text,
            "There are 3 routes configured: EURUSD on sim-fx (route eurusd-sim, tick size 0.00001), BTCUSD on "
            "sim-crypto (route btcusd-sim, tick size 0.5) and ETHUSD on sim-crypto (route ethusd-sim, tick size 0.05).");
  EXPECT_EQ(answer.finish, "stop");
  EXPECT_TRUE(answer.tool.empty());

  struct Refused {
    std::string messages;
    int status;
    std::string why;
  };
  // The first four break the pairing of calls and results: a result without a call, a call
  // followed by a user message, a call left open at the end, and a second result for a call
  // already answered. The last two are faults within a single message.
  const std::vector<Refused> refused = {
      {user + "," + toolMessage, 400, "messages with role 'tool' must be a response to a preceding message with 'tool_calls'"},
      {user + "," + assistant + "," + user, 400, "did not have response messages: " + call.callId},
      {user + "," + assistant, 400, "did not have response messages"},
      {user + "," + assistant + "," + toolMessage + "," + toolMessage, 400, "must be a response to a preceding"},
      {R"({"role":"wizard","content":"x"})", 400, "Invalid value: 'wizard'"},
      {R"({"role":"user"})", 400, "Missing required parameter: 'messages.[0].content'"},
  };
  for (const auto& r : refused) {
    auto [s, body] = post(r.messages, auth);
    EXPECT_EQ(s, r.status) << r.messages;
    json::Value v;
    ASSERT_TRUE(json::decode(body, v)) << body;
    const auto& err = v.asMap().at("error").asMap();
    EXPECT_EQ(err.at("type"), json::Value("invalid_request_error"));
    EXPECT_NE(err.at("message").asString().find(r.why), std::string::npos) << err.at("message").asString();
  }
  EXPECT_EQ(post(user, {}).first, 401);
  EXPECT_EQ(rest("POST", "/v1/chat/completions", "{\"model\":", auth).first, 400);
  // This body is valid JSON but lacks the tools and stream members that post() adds, and is
  // refused as well.
  EXPECT_EQ(rest("POST", "/v1/chat/completions", R"({"model":"m","messages":[)" + user + "]}", auth).first, 400);
}

// The chat client, the service process and the simulator: a conversation of three turns.
TEST_F(SimTest, ChatClientHoldsAConversationWithTheService) {
  testing::TempDir dir;
  std::string config = dir.file("config.yml", "tradeloom_ws_url: " + sim_.wsUrl() + "\nname: openai\n"
                                              "openai:\n  api_key: sim-key\n");
  // OPENAI_BASE_URL directs the service to the simulator's model endpoint, so the model's side of
  // the conversation stays on loopback too.
  testing::Process service({kService, "-config", config}, {{"OPENAI_BASE_URL", sim_.modelUrl()},
                                                          {"OPENAI_API_KEY", ""},
                                                          {"TRADELOOM_API_KEY", ""},
                                                          {"OPENAI_ORG_ID", ""},
                                                          {"OPENAI_PROJECT_ID", ""}});
  // The service must be listening on the topic of this thread before the first message is sent, or
  // the message would find no receiver.
  ASSERT_TRUE(sim_.bus().waitSubscriber("agent.openai.t1", 10000ms)) << service.err();

  // Each call starts a new client process on the same thread, so nothing carries over from turn to
  // turn in the client itself. The client's own limit of 20 seconds is below the 30 seconds
  // allowed for the process, so a stuck turn is reported by the client first. The parameter named
  // service hides the process of that name.
  auto chat = [&](const std::string& text, const std::string& service = "openai", const std::string& timeout = "20") {
    return testing::runProcess({kChat, "--url", sim_.wsUrl(), "--service", service, "--thread", "t1", "--timeout",
                                timeout, text},
                               {}, 30s);
  };
  auto first = chat("Which routes are configured?");
  EXPECT_EQ(first.status, 0) << first.out << first.err << service.err();
  // These lines, in this order.
  const std::vector<std::string> expected = {
      "you: Which routes are configured?\n",
      "[openai is thinking]\n",
      "[tool call] list_routes\n",
      "    input: {}\n",
      "    output (68 lines):\n      [\n        {\n          \"route_id\": \"eurusd-sim\",\n",
      "      ... (60 more lines)\n",
      "openai: There are 3 routes configured: EURUSD on sim-fx (route eurusd-sim, tick size 0.00001), BTCUSD on "
      "sim-crypto (route btcusd-sim, tick size 0.5) and ETHUSD on sim-crypto (route ethusd-sim, tick size 0.05).\n",
      "[end of turn]\n",
  };
  std::size_t at = 0;
  for (const auto& line : expected) {
    std::size_t found = first.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << first.out;
    at = found + line.size();
  }
  // The last piece must end exactly where the output ends, so nothing may follow the end of the
  // turn.
  EXPECT_EQ(at, first.out.size()) << first.out;

  // The follow-up is answered from the history the service loaded.
  auto second = chat("What did I ask you first?");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "you: What did I ask you first?\n"
            "[openai is thinking]\n"
            "openai: I can see 4 earlier messages in this thread. Your first question was \"Which routes are "
            "configured?\" To answer, I used list_routes. My last answer began: \"There are 3 routes configured: "
            "EURUSD on sim-fx (route eurusd-sim, tick size...\" What else would you like to know?\n"
            "[end of turn]\n");

  // The failed turn makes the client exit with 1, yet the service must go on running for the
  // shutdown check below.
  auto failed = chat("Please simulate an error.");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("[error] received error while streaming: The simulated model failed on purpose.\n"),
            std::string::npos)
      << failed.out;

  // No process serves this name, so the turn can end only by the timeout, kept at one second for a
  // short wait.
  auto nobody = chat("Anyone there?", "nobody", "1");
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.out.find("[error] timeout: the turn did not end within 1 seconds\n"), std::string::npos) << nobody.out;

  service.signal(SIGTERM);
  // A stop by signal counts as a normal exit, even after a turn that failed.
  EXPECT_EQ(service.waitExit(10s), 0) << service.err();
}

}  // namespace
}  // namespace tl
