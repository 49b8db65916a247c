// Turn-side work: rebuilding a stored history into a model request and
// encoding it, and rendering a replay for the model as indented JSON.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "agent/agent_records.h"
#include "agent/event_publisher.h"
#include "agent/history.h"
#include "agent/turn_runner.h"
#include "bus/outbound_queue.h"
#include "json/json.h"
#include "model/model_client.h"

namespace {

using namespace tl;

// The routes are joined as compact JSON first and then re-indented through json::Raw, so the
// result is a text full of line breaks and quotes. history() stores it as the output string of
// each tool call, which makes string escaping a real part of the encoding work.
std::string longOutput() {
  std::string out = "[";
  for (int i = 0; i < 20; ++i) {
    // The comma goes before each element but the first, so 20 objects get 19 commas and the array
    // stays valid JSON.
    if (i) out += ",";
    out += R"({"route_id":"r)" + std::to_string(i) + R"(","symbol":"EURUSD","venue":"fx","tick_size":0.00001})";
  }
  out += "]";
  return *json::encodeIndent(json::Raw(out));  // about 2.5 KB, with line breaks and quotes to escape
}

// Wraps a payload in an envelope whose other fields are fixed; only type and payload differ
// between the envelopes of a history. The payload goes in as json::Raw, so it must already be
// encoded JSON and not plain text.
bus::Envelope stored(const std::string& type, std::string payload) {
  bus::Envelope e;
  e.id = "d0k3vq8s1hfk0a3p9m2g";
  e.type = type;
  e.version = "1.1";
  e.ts = 1765767600123456789;
  e.source = "research";
  e.topic = "agent.t42";
  e.durable = true;
  e.ttl = 2592000;
  e.persistentMeta = {{"role", json::Value("assistant")}, {"thread_id", json::Value("t42")}};
  e.payload = json::Raw(std::move(payload));
  return e;
}

// A stored history as the platform returns it: turns of a user message, an
// assistant text, two tool calls with long outputs and a final answer.
std::vector<bus::Envelope> history(std::size_t envelopes) {
  // Each round of the loop appends five envelopes: the question, a first answer, two tool calls
  // and the final answer. So 1,000 envelopes take 200 rounds and 40 take 8.
  std::vector<bus::Envelope> out;
  std::string output = longOutput();
  int n = 0;
  while (out.size() < envelopes) {
    std::string id = std::to_string(n++);
    out.push_back(
        stored("agent.message", *json::encode(agent::AgentMessagePayload{"user", "What are my routes? " + id})));
    out.push_back(stored("agent.message", *json::encode(agent::AgentMessagePayload{"assistant", "Let me check."})));
    for (int k = 0; k < 2; ++k) {
      // The call id joins the round and the position in it, so round 3 gives call_3_0 and call_3_1
      // and no id repeats within one history.
      agent::AgentToolCallPayload p{"list_routes", "call_" + id + "_" + std::to_string(k),
                                    json::Raw(R"({"venue":"fx"})"), output, ""};
      out.push_back(stored("agent.tool_call", *json::encode(p)));
    }
    out.push_back(
        stored("agent.message", *json::encode(agent::AgentMessagePayload{"assistant", "You have 20 routes."})));
  }
  // The loop only stops between rounds and can overshoot: a request for 12 builds 15 envelopes,
  // and the last three are dropped here.
  out.resize(envelopes);
  return out;
}

const std::string& catalogue() {
  static const std::string kTools = R"([{"name":"list_routes","description":"List the trading routes.","input_schema":{"type":"object","properties":{}}},)"
                               R"({"name":"replay","description":"Replay stored bus traffic.","input_schema":{"type":"object","properties":{"topic":{"type":"string"},"limit":{"type":"integer"}},"required":["topic"]}}])";
  return kTools;
}

// A runner that is never run: it only builds requests.
std::unique_ptr<agent::TurnRunner> runner(std::int64_t window) {
  // Function-local statics, so one loop and one queue serve each runner built here and outlive
  // them all.
  static asio::io_context loop(1);
  static bus::OutboundQueue queue(loop.get_executor());
  agent::TurnOptions options;
  options.maxHistoryMessages = window;
  std::vector<platform::AgentTool> tools;
  (void)json::decode(catalogue(), tools);
  auto client = std::make_shared<platform::RestClient>(loop.get_executor(), "http://127.0.0.1:1", "");
  model::ModelClientOptions modelOptions;
  modelOptions.apiKey = "k";
  modelOptions.http = std::make_shared<http::Client>(*client->http(), http::Options{});
  auto model = std::make_unique<model::ModelClient>(std::move(modelOptions));
  return std::make_unique<agent::TurnRunner>(loop.get_executor(), options, std::move(model), client, queue,
                                             "You are the Tradeloom trading assistant.", tools);
}

// The runner and the stored history are built once, before the loop. The timed part is the
// rebuild, the cut to the window, the new user message, the request and its encoding.
void rebuildAndEncode(benchmark::State& st, std::size_t envelopes, std::int64_t window) {
  auto r = runner(window);
  auto h = history(envelopes);
  std::size_t messages = 0, bytes = 0;
  for (auto _ : st) {
    // The cut comes after the rebuild, so window counts rebuilt messages and not envelopes, and
    // the whole history is rebuilt in each iteration even when few messages are kept.
    auto conv = agent::windowHistory(agent::reconstructMessages(h), window);
    conv.push_back(model::ChatMessage::user("And my positions?"));
    auto body = model::encodeChatRequest(r->buildRequest(conv, ""));
    // Taken after the push_back, so the counter includes the new user message.
    messages = conv.size();
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  st.counters["messages"] = static_cast<double>(messages);
  st.counters["body_bytes"] = static_cast<double>(bytes);
}

// The whole stored list of 1,000 envelopes, cut to the default window of 40.
void BM_RebuildWindowEncode_1000Envelopes(benchmark::State& st) { rebuildAndEncode(st, 1000, 40); }
BENCHMARK(BM_RebuildWindowEncode_1000Envelopes)->Unit(benchmark::kMicrosecond);

// A history that rebuilds into 40 messages (plus the new one).
void BM_RebuildEncode_40Messages(benchmark::State& st) { rebuildAndEncode(st, 40, 0); }
BENCHMARK(BM_RebuildEncode_40Messages)->Unit(benchmark::kMicrosecond);

// The sample is read, decoded and copied 10,000 times before the loop, so only the rendering is
// timed.
void BM_RenderReplay_10000Envelopes(benchmark::State& st) {
  std::ifstream in(std::string(TL_BENCH_DATA) + "/envelope.json");
  std::stringstream ss;
  ss << in.rdbuf();
  bus::Envelope e;
  (void)json::decode(ss.str(), e);
  std::vector<bus::Envelope> replay(10000, e);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = json::encodeIndent(replay);
    // Output bytes are summed over the iterations, as SetBytesProcessed expects the total of the
    // run and not the size of one rendering.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderReplay_10000Envelopes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
