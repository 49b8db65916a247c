// The bus writer: put-to-wire throughput from four producer tasks through
// one connection to a loopback sink, put-to-socket latency at a paced rate, and
// the resident memory of a process holding one idle connection.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bus/bus_session.h"
#include "json/json.h"
#include "sim/fake_bus.h"
#include "sim/http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Steady-clock time has no meaning as a date; it serves only for differences. The put time and the
// arrival time must both come from this function.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A pub command of about 300 bytes whose id carries its put time.
tl::bus::ClientCmd command(std::int64_t putNs) {
  tl::bus::Envelope e;
  // The sink in Rig parses this id back into a number, so it must stay plain decimal digits.
  e.id = std::to_string(putNs);
  e.type = "changes";
  e.version = "1.1";
  e.ts = 1765767600123456789;
  e.source = "openai";
  e.topic = "changes.service.openai.t42";
  e.payload = tl::json::Raw(R"({"data":{"type":"text_delta","text":"a fragment of the answer as it streams, about this long, with some more words to pad it out to size"}})");
  return tl::bus::ClientCmd{"pub", "", e};
}

tl::bus::BusOptions busOptions(int port) {
  tl::bus::BusOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  return options;
}

// The session on a loop thread of its own, writing to the fake bus, whose
// sink counts (and times) the frames.
struct Rig {
  // Members are built in the order declared: the queue needs the loop's executor, and the session
  // needs the server's port and the queue. Moving one above what it uses would hand over an object
  // not yet built.
  tl::sim::HttpServer server{[](tl::sim::HttpExchange& ex) { ex.respond(404); }};
  tl::sim::FakeBus bus;
  // Counts each frame that reaches the sink, the subscription included, so the benchmarks take a
  // base value first and wait for a difference.
  std::atomic<std::int64_t> received{0};
  // Guards latencies, which the sink appends to while the benchmark's thread clears and copies it.
  std::mutex mu;
  std::vector<std::int64_t> latencies;
  bool recordLatency = false;
  tl::asio::io_context loop{1};
  tl::bus::OutboundQueue queue{loop.get_executor()};
  tl::bus::BusSession c{busOptions(server.port()), nullptr, queue};
  tl::Ctx ctx = tl::Context::withCancel(tl::Context::background());
  std::thread session;

  Rig() {
    bus.setFrameSink([this](std::string_view frame) {
      if (recordLatency && frame.find("\"cmd\":\"pub\"") != std::string_view::npos) {
        // Cuts the put time out of the frame text without a JSON parse. The searched key with its
        // opening quote is 6 characters long: found at 20 with the closing quote at 29, it leaves
        // 29 - 20 - 6 = 3 digits from position 26. This relies on compact JSON with no space after
        // the colon.
        auto p = frame.find("\"id\":\"");
        std::int64_t put = std::stoll(std::string(frame.substr(p + 6, frame.find('"', p + 6) - p - 6)));
        std::lock_guard lock(mu);
        latencies.push_back(nowNs() - put);
      }
      // Comes after the sample is stored; counting first would let a waiter copy latencies while
      // the last one is still missing.
      received.fetch_add(1, std::memory_order_relaxed);
    });
    bus.attach(server);
    // Spawned before the thread starts, because run() returns at once on a loop that has no work.
    tl::asio::co_spawn(loop, c.reconnectLoop(ctx), tl::asio::detached);
    session = std::thread([this] { loop.run(); });
    while (received.load() < 1) std::this_thread::sleep_for(1ms);  // the subscription
  }
  ~Rig() {
    // The cancel must precede the join: run() returns only when the loop has no work left, so the
    // thread ends only after reconnectLoop does. The bus is stopped last, when the session's
    // thread is gone.
    ctx->cancel();
    session.join();
    bus.stop();
  }

  // Runs producer tasks on the session's loop and waits for them.
  void produce(int producers, const std::function<tl::Task<void>(int)>& body) {
    // The completion handlers hold a reference to this local, and the coroutines use the captures
    // kept inside body. Both stay valid only because produce() does not return before each
    // producer has finished.
    std::atomic<int> done{0};
    for (int p = 0; p < producers; ++p) {
      tl::asio::co_spawn(loop, body(p), [&done](std::exception_ptr) { ++done; });
    }
    while (done.load() < producers) std::this_thread::sleep_for(100us);
  }
};

void BM_PutToWireThroughput(benchmark::State& st) {
  Rig rig;
  const int producers = 4;
  const std::int64_t perProducer = 50000;
  tl::Ctx bg = tl::Context::background();
  for (auto _ : st) {
    // The count already holds the subscription and the frames of earlier iterations, so the end is
    // awaited relative to this value.
    std::int64_t base = rig.received.load();
    auto t0 = Clock::now();
    rig.produce(producers, [&](int) -> tl::Task<void> {
      for (std::int64_t i = 0; i < perProducer; ++i) {
        auto frame = tl::json::encode(command(nowNs()));
        co_await rig.queue.put(std::move(*frame), bg);
      }
    });
    while (rig.received.load() < base + producers * perProducer) std::this_thread::sleep_for(100us);
    // The clock runs from before the first put until the sink has seen all 4 x 50,000 = 200,000
    // frames, with the encoding of each command included.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(secs);
    st.counters["frames_per_s"] = static_cast<double>(producers * perProducer) / secs;
  }
}
// Manual time is needed because the work happens on the session's thread while this one mostly
// sleeps.
BENCHMARK(BM_PutToWireThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PutToSocketLatencyAt20k(benchmark::State& st) {
  Rig rig;
  rig.recordLatency = true;
  const int producers = 4;
  const double rate = 20000;  // frames per second in all
  const auto seconds = 3;
  tl::Ctx bg = tl::Context::background();
  for (auto _ : st) {
    {
      std::lock_guard lock(rig.mu);
      rig.latencies.clear();
    }
    std::int64_t base = rig.received.load();
    auto start = Clock::now();
    // 20,000 frames per second for 3 seconds over 4 producers gives 15,000 frames each, 60,000 in
    // all.
    const std::int64_t each = static_cast<std::int64_t>(rate * seconds / producers);
    rig.produce(producers, [&](int p) -> tl::Task<void> {
      // Each producer sends every 1e9 x 4 / 20,000 = 200,000 ns. The starts below are 50,000 ns
      // apart, so the four interleave and one frame falls due every 50 us instead of four at once.
      auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * producers / rate));
      auto next = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate) * p);
      tl::asio::steady_timer timer(co_await tl::asio::this_coro::executor);
      for (std::int64_t i = 0; i < each; ++i) {
        timer.expires_at(next);
        co_await timer.async_wait(tl::asio::use_awaitable);
        // The time is stamped after the timer wait, so a late wake-up of the timer does not count
        // as latency.
        auto frame = tl::json::encode(command(nowNs()));
        co_await rig.queue.put(std::move(*frame), bg);
        // The next deadline is derived from the last deadline and not from the current time, so
        // delays do not add up and a late producer catches up.
        next += interval;
      }
    });
    while (rig.received.load() < base + producers * each) std::this_thread::sleep_for(100us);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::vector<std::int64_t> l;
    {
      std::lock_guard lock(rig.mu);
      // Copied under the lock so that the sort runs without holding it.
      l = rig.latencies;
    }
    std::sort(l.begin(), l.end());
    // Expects l sorted and not empty. The index is rounded down: with 60,000 samples the 0.99
    // quantile is 0.99 x 59,999 = 59,399.01, so element 59,399. Nanoseconds become microseconds.
    auto pct = [&](double q) { return static_cast<double>(l[static_cast<std::size_t>(q * (l.size() - 1))]) / 1000.0; };
    st.counters["p50_us"] = pct(0.50);
    st.counters["p99_us"] = pct(0.99);
    st.counters["max_us"] = pct(1.0);
    st.counters["frames"] = static_cast<double>(l.size());
  }
}
BENCHMARK(BM_PutToSocketLatencyAt20k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads the resident size from Linux's /proc status text. The label's 6 characters are cut off,
// and stol skips the blanks before the number and stops at the unit after it. Returns -1 if the
// file cannot be opened or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_IdleConnectionResidentMemory(benchmark::State& st) {
  tl::sim::HttpServer server{[](tl::sim::HttpExchange& ex) { ex.respond(404); }};
  tl::sim::FakeBus bus;
  bus.attach(server);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  for (auto _ : st) {
    // Taken before the fork, since waitFrames gets this count to pick out the child's connection.
    std::size_t before = bus.connections();
    pid_t pid = fork();
    if (pid == 0) {
      execl(TL_IDLE_CLIENT, TL_IDLE_CLIENT, url.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and the flushing of buffers
      // that the child inherited from this process.
      _exit(127);
    }
    bus.waitFrames(before, 1, 10s);    // connected and subscribed
    std::this_thread::sleep_for(500ms);  // let it settle while idle
    st.counters["rss_kib"] = static_cast<double>(rssKiB(pid));
    // The size has been read by now, as a killed process has none to report. The waitpid below
    // reaps the child so that it does not stay behind as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bus.stop();
}
BENCHMARK(BM_IdleConnectionResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
