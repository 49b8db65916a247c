// The REST client: decoding a replay stream and a routes answer from
// memory, the memory a replay holds while it is decoded, and one Routes
// call on loopback over a reused and over a fresh connection.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench_loop.h"
#include "platform/rest_client.h"
#include "sim/fake_rest.h"

// ---- Counting of heap bytes (malloc's usable sizes), switched on around
// the code under measurement.

namespace {
// Off by default, so allocations outside a measurement cost one extra relaxed load and leave the
// totals alone.
std::atomic<bool> gCounting{false};
// Net bytes since counting began: allocations add and frees subtract. A block allocated before
// that and freed during it would push this too low.
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void noteAlloc(void* p) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  // Counts the usable size of the block, which can exceed the size asked for. fetch_add returns
  // the old total, so the size is added once more: 100 live bytes and a block of 24 give 124.
  long long now = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads peak, so with now at 124 and another
  // thread having just stored 130, the loop ends and the higher value stays.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void noteFree(void* p) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
void* allocate(std::size_t n) {
  // malloc(0) may return null, which would be taken for a failure here, while operator new must
  // return a valid pointer even for size zero.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void release(void* p) noexcept {
  // Deleting a null pointer is legal and must do nothing.
  if (!p) return;
  // Must come before the free, because the usable size can only be asked of a block that is still
  // allocated.
  noteFree(p);
  std::free(p);
}

// Counts from zero while alive; everything allocated inside must be freed inside.
struct Counting {
  Counting() {
    // The totals are cleared before counting is switched on, so no allocation is added to old
    // values. They are global, so only one Counting may be alive at a time.
    gLive = 0;
    gPeak = 0;
    gCounting = true;
  }
  ~Counting() { gCounting = false; }
  long long live() const { return gLive.load(); }
  long long peak() const { return gPeak.load(); }
};
}  // namespace

// These replace the global operators for the whole program, so allocations made inside the
// libraries' C++ code pass through here too. The new and delete forms must be replaced together,
// since memory from malloc has to go back through free.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The sized forms ignore the size they are given, as the count relies on what malloc reports for
// the block.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using tl::Context;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 10,000 envelopes, one a line, each with its own id and sequence number.
const std::string& replayText() {
  static const std::string kText = [] {
    std::string one = readFile(std::string(TL_BENCH_DATA) + "/envelope.json");
    while (!one.empty() && (one.back() == '\n' || one.back() == '\r')) one.pop_back();
    tl::bus::Envelope e;
    // Without a valid sample no replay benchmark could mean anything, so the program stops.
    if (!tl::json::decode(one, e)) std::abort();
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      // The number is padded to eight digits, so 42 ends in 00000042 and all ids have the same
      // length.
      e.id = fmt::format("d0k3vq8s1hfk{:08d}", i);
      e.seq = i + 1;
      out += tl::json::encode(e).value();
      // Each envelope ends with a line feed, the last one included.
      out += '\n';
    }
    return out;
  }();
  return kText;
}

// 1,000 routes with every field set.
const std::string& routesText() {
  static const std::string kText = [] {
    std::string out = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) out += ',';
      // In the format text, doubled braces stand for literal ones. {0} is the route number and {1}
      // its remainder by 7, so the routes spread over seven venues and accounts: route 8 gets
      // SYM8USD on venue1.
      out += fmt::format(
          R"({{"route_id":"r{0}","account_id":"acct-{1}","symbol":"SYM{0}USD","venue":"venue{1}","tick_size":0.00001,)"
          R"("book_depth":20,"maker_fee_percent":0.02,"taker_fee_percent":0.05,"size_decimals":4,"default_size":1000,)"
          R"("default_ttl":30,"default_order_type":"limit","default_post_only":true,"default_reduce_only":false,)"
          R"("default_show_pnl":true,"default_show_raw":false,"default_order_mode":"size","default_size_percent":2.5,)"
          R"("default_exit_percent":1.5,"default_exit_amount":25,"default_exit_amount_unit":"usd",)"
          R"("topics":{{"market":"md.venue{1}.SYM{0}USD","order":"orders.venue{1}.SYM{0}USD"}},)"
          R"("explorer_meta":{{"group":"g{1}","label":"Route {0}"}}}})",
          i, i % 7);
    }
    out += "]";
    return out;
  }();
  return kText;
}

void BM_DecodeNDJSON_Whole(benchmark::State& st) {
  const std::string& text = replayText();
  std::size_t n = 0;
  for (auto _ : st) {
    tl::platform::ReplayResult r = tl::platform::decodeNdjson(text);
    n = r.envelopes.size();
    benchmark::DoNotOptimize(r);
  }
  // Checked once after the loop, so the check is not timed. It catches a decoder that drops or
  // repeats envelopes.
  if (n != 10000) st.SkipWithError("wrong envelope count");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_DecodeNDJSON_Whole)->Unit(benchmark::kMillisecond);

// As a response body arrives: 16 KiB pieces, lines split across them.
void BM_DecodeNDJSON_Pieces16K(benchmark::State& st) {
  const std::string& text = replayText();
  const std::string_view all(text);
  std::size_t n = 0;
  for (auto _ : st) {
    // A decoder serves one stream: feed for each piece, then finish once, then take for the
    // result. A new one is made for each iteration.
    tl::platform::NdjsonDecoder d;
    for (std::size_t at = 0; at < all.size(); at += 16384) benchmark::DoNotOptimize(d.feed(all.substr(at, 16384)));
    d.finish();
    tl::platform::ReplayResult r = d.take();
    n = r.envelopes.size();
    benchmark::DoNotOptimize(r);
  }
  if (n != 10000) st.SkipWithError("wrong envelope count");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNDJSON_Pieces16K)->Unit(benchmark::kMillisecond);

// Heap bytes at the peak of a decode against the bytes the kept envelopes
// hold once it is done (the list and everything it owns).
void BM_DecodeNDJSON_Memory(benchmark::State& st) {
  const std::string& text = replayText();
  const std::string_view all(text);
  long long kept = 0, peak = 0;
  for (auto _ : st) {
    // Declared outside the inner block, so the decoder and the result are freed while counting is
    // still on. The input text was built earlier and is not counted.
    Counting c;
    {
      tl::platform::NdjsonDecoder d;
      for (std::size_t at = 0; at < all.size(); at += 16384) benchmark::DoNotOptimize(d.feed(all.substr(at, 16384)));
      d.finish();
      tl::platform::ReplayResult r = d.take();
      // Must be read while r is alive, because the end of the block frees the envelopes.
      kept = c.live();
      peak = c.peak();
      benchmark::DoNotOptimize(r);
    }
  }
  st.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
  st.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  // A ratio of 1 would mean that decoding never held more than it kept at the end; anything above
  // is temporary memory.
  st.counters["peak_over_kept"] = static_cast<double>(peak) / static_cast<double>(kept);
  st.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_DecodeNDJSON_Memory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeRoutes1000(benchmark::State& st) {
  const std::string& text = routesText();
  for (auto _ : st) {
    std::optional<std::vector<tl::platform::RouteConfig>> routes;
    auto r = tl::json::decodeFirst(text, routes);
    // The optional can be empty even after a successful decode, so it is tested before its size is
    // read.
    if (!r || !routes || routes->size() != 1000) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(routes);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["input_KB"] = static_cast<double>(text.size()) / 1e3;
}
BENCHMARK(BM_DecodeRoutes1000)->Unit(benchmark::kMicrosecond);

// One Routes call (three routes) against the fake on loopback.
void routesCall(benchmark::State& st, bool reuse) {
  // Declared before the server that uses its handler, so it is destroyed after the server.
  tl::sim::FakeRest rest;
  rest.set(tl::sim::Endpoint::Routes,
           tl::sim::RestReply::json(
               R"([{"route_id":"r1","symbol":"EURUSD","venue":"fx","tick_size":0.00001,"book_depth":10,)"
               R"("topics":{"market":"md.fx.EURUSD","order":"orders.fx.EURUSD"}},)"
               R"({"route_id":"r2","symbol":"GBPUSD","venue":"fx","tick_size":0.00001,"book_depth":10,)"
               R"("topics":{"market":"md.fx.GBPUSD","order":"orders.fx.GBPUSD"}},)"
               R"({"route_id":"r3","symbol":"BTCUSD","venue":"crypto","tick_size":0.5,"book_depth":25,)"
               R"("topics":{"market":"md.crypto.BTCUSD","order":"orders.crypto.BTCUSD"}}])"));
  tl::sim::HttpServer server(rest.handler());
  tl::asio::io_context loop(1);
  // Connection reuse is the only thing that differs between the two benchmarks, so the gap between
  // them is the price of a new connection per call.
  auto http = std::make_shared<tl::http::Client>(
      loop.get_executor(), tl::http::Options{.timeout = tl::platform::RestClient::kTimeout, .reuseConnections = reuse});
  tl::platform::RestClient client(server.baseUrl(), "bench-key", http);
  const tl::Ctx ctx = Context::background();
  std::int64_t n = 0;
  for (auto _ : st) {
    auto r = tl::bench::runOnLoop(loop, client.routes(ctx));
    // Three layers are checked in order: the call succeeded, it brought a list at all, and the
    // list has the three routes set above.
    if (!r || !*r || (*r)->size() != 3) {
      st.SkipWithError(r ? "wrong answer" : r.error().text().c_str());
      break;
    }
    if (++n % 1000 == 0) rest.forget();
  }
  // Shows whether reuse took place: compare it with the number of iterations.
  st.counters["connections"] = static_cast<double>(server.connectionsAccepted());
}
void BM_RoutesCall_Reused(benchmark::State& st) { routesCall(st, true); }
void BM_RoutesCall_Fresh(benchmark::State& st) { routesCall(st, false); }
// At least one second of measuring, so that the jitter of single loopback calls averages out.
BENCHMARK(BM_RoutesCall_Reused)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RoutesCall_Fresh)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
