// The cost of a streamed answer per chunk, from the bytes of the event
// stream to the fragment handler: event-stream parsing, chunk decoding and
// the fold into the answer (AnswerReader), all in memory on one thread. The answers are
// built from the recorded samples in data/: a text answer of 1,000 word
// chunks, and a tool-call answer whose two calls' arguments arrive in 500
// fragments each. The body is fed whole, in 16 KiB pieces (what the HTTP
// client hands over from a full buffer) and in 200-byte pieces (events split
// across pieces, as a slow network gives them).
//
// BM_Loopback_* runs the same answers through the real client and the fake
// model service over loopback, for scale (wall time, HTTP included).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "json/json.h"
#include "model/answer_reader.h"
#include "model/model_client.h"
#include "model/run_completion.h"
#include "sim/fake_model.h"

namespace {

std::string readData(const char* name) {
  std::ifstream in(std::string(TL_BENCH_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The events of a sample, each with its "\n\n".
std::vector<std::string> events(const std::string& sse) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < sse.size()) {
    std::size_t end = sse.find("\n\n", start);
    if (end == std::string::npos) break;
    out.push_back(sse.substr(start, end + 2 - start));
    start = end + 2;
  }
  return out;
}

std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos == std::string::npos) std::abort();
  s.replace(pos, from.size(), to);
  return s;
}

struct Answer {
  std::string bytes;
  std::size_t chunks = 0;  // events that carry a chunk ([DONE] not counted)
};

// The role chunk, 1,000 word chunks (the sample's words over and over), the
// finish chunk, the usage chunk and [DONE].
const Answer& textAnswer() {
  static const Answer kAnswer = [] {
    auto ev = events(readData("stream-text.sse"));
    // ev: role, words..., finish, usage, [DONE]
    std::vector<std::string> words(ev.begin() + 1, ev.end() - 3);
    Answer r;
    r.bytes = ev[0];
    for (int i = 0; i < 1000; ++i) r.bytes += words[static_cast<std::size_t>(i) % words.size()];
    r.bytes += ev[ev.size() - 3] + ev[ev.size() - 2] + ev.back();
    r.chunks = 1 + 1000 + 2;
    return r;
  }();
  return kAnswer;
}

// The sample's text and two tool calls, each call's value part stretched to
// 500 fragments of a few bytes: about 1,000 chunks, arguments of 2-3 KB.
const Answer& toolAnswer() {
  static const Answer kAnswer = [] {
    auto ev = events(readData("stream-tools.sse"));
    // ev: role, text, open 0, {", venue, ":", fx, "}, open 1, {", topic, ":", orders.fx.EURUSD, "}, finish, [DONE]
    static const char* const kFrags[] = {"orders", ".fx", ".EUR", "USD", ",", "orders", ".fx", ".GBP", "USD", ","};
    Answer r;
    for (int i = 0; i <= 5; ++i) r.bytes += ev[static_cast<std::size_t>(i)];
    for (int i = 0; i < 500; ++i) {
      r.bytes += replaceOnce(ev[6], "\"arguments\":\"fx\"", std::string("\"arguments\":\"") + kFrags[i % 10] + "\"");
    }
    for (int i = 7; i <= 11; ++i) r.bytes += ev[static_cast<std::size_t>(i)];
    for (int i = 0; i < 500; ++i) {
      r.bytes += replaceOnce(ev[12], "\"arguments\":\"orders.fx.EURUSD\"",
                             std::string("\"arguments\":\"") + kFrags[(i + 3) % 10] + "\"");
    }
    r.bytes += ev[13] + ev[14] + ev[15];
    r.chunks = 6 + 500 + 5 + 500 + 2;
    return r;
  }();
  return kAnswer;
}

// One answer from bytes to result, fed in pieces of the given size (0: whole).
tl::model::ModelAnswer run(const std::string& bytes, std::size_t piece, std::size_t& textBytes,
                           std::optional<tl::Error>& err) {
  tl::model::AnswerReader reader([&textBytes](std::string_view t) {
    textBytes += t.size();
    return true;
  });
  std::string_view rest = bytes;
  if (piece == 0) piece = rest.size();
  while (!rest.empty()) {
    std::size_t n = std::min(piece, rest.size());
    if (reader.feed(rest.substr(0, n)) < n) break;
    rest.remove_prefix(n);
  }
  reader.finish();
  err = reader.error();
  return reader.take();
}

void check(benchmark::State& st, const Answer& a, std::size_t toolCalls) {
  std::size_t textBytes = 0;
  std::optional<tl::Error> err;
  auto r = run(a.bytes, 0, textBytes, err);
  if (err) st.SkipWithError(err->text().c_str());
  if (r.toolCalls.size() != toolCalls || r.stopReason.empty()) st.SkipWithError("unexpected result");
}

void report(benchmark::State& st, const Answer& a) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.bytes.size()));
  st.counters["chunks"] = static_cast<double>(a.chunks);
  st.counters["per_chunk"] = benchmark::Counter(static_cast<double>(a.chunks),
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void answerBench(benchmark::State& st, const Answer& a, std::size_t toolCalls) {
  check(st, a, toolCalls);
  auto piece = static_cast<std::size_t>(st.range(0));
  std::size_t textBytes = 0;
  std::optional<tl::Error> err;
  for (auto _ : st) {
    auto r = run(a.bytes, piece, textBytes, err);
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(textBytes);
  report(st, a);
}

void BM_TextAnswer(benchmark::State& st) { answerBench(st, textAnswer(), 0); }
BENCHMARK(BM_TextAnswer)->Arg(0)->Arg(16384)->Arg(200);

void BM_ToolAnswer(benchmark::State& st) { answerBench(st, toolAnswer(), 2); }
BENCHMARK(BM_ToolAnswer)->Arg(0)->Arg(16384)->Arg(200);

// The parts: event-stream parsing alone, and parsing with chunk decoding.
void BM_TextAnswer_SseOnly(benchmark::State& st) {
  const Answer& a = textAnswer();
  std::size_t n = 0;
  for (auto _ : st) {
    tl::model::SseParser p;
    (void)p.feed(a.bytes, [&n](const tl::model::SseEvent& e) {
      n += e.data.size();
      return tl::model::SseTake::Taken;
    });
    p.finish();
  }
  benchmark::DoNotOptimize(n);
  report(st, a);
}
BENCHMARK(BM_TextAnswer_SseOnly);

void BM_TextAnswer_SseAndDecode(benchmark::State& st) {
  const Answer& a = textAnswer();
  std::size_t n = 0;
  for (auto _ : st) {
    tl::model::SseParser p;
    tl::model::Chunk c;
    (void)p.feed(a.bytes, [&](const tl::model::SseEvent& e) {
      if (e.data.starts_with("[DONE]")) return tl::model::SseTake::Stop;
      c.choices.clear();
      if (!tl::json::decode(e.data, c)) std::abort();
      n += c.choices.size();
      return tl::model::SseTake::Taken;
    });
    p.finish();
  }
  benchmark::DoNotOptimize(n);
  report(st, a);
}
BENCHMARK(BM_TextAnswer_SseAndDecode);

// Through the client and the fake service over loopback.
void loopback(benchmark::State& st, const Answer& a) {
  tl::sim::FakeModel fake;
  tl::asio::io_context loop(1);
  tl::model::ModelClientOptions o;
  o.apiKey = "sk-bench";
  o.baseUrl = fake.baseUrl();
  o.http = std::make_shared<tl::http::Client>(loop.get_executor());
  tl::model::ModelClient client(o);
  tl::model::ChatRequest req;
  req.model = "gpt-4.1";
  req.messages = {tl::model::ChatMessage::user("hello")};
  req.maxCompletionTokens = 1024;
  auto ctx = tl::Context::background();
  for (auto _ : st) {
    fake.push(tl::sim::FakeModel::Answer::sse({a.bytes}));
    tl::model::FragmentSink sink;
    sink.offer = [](std::string_view) { return true; };
    auto r = tl::bench::runOnLoop(loop, tl::model::runCompletion(ctx, client, req, sink));
    if (!r) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  report(st, a);
}

void BM_Loopback_TextAnswer(benchmark::State& st) { loopback(st, textAnswer()); }
BENCHMARK(BM_Loopback_TextAnswer)->UseRealTime();

void BM_Loopback_ToolAnswer(benchmark::State& st) { loopback(st, toolAnswer()); }
BENCHMARK(BM_Loopback_ToolAnswer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
