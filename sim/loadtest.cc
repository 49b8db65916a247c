// Load test of the whole service on loopback: N concurrent turns, each
// streaming F text fragments from a fake model service, relayed by the
// service onto the fake bus. Reports fragments relayed per second, the
// latency a relay adds (a chunk leaving the fake model to its change
// reaching the fake bus), the service's peak resident memory and CPU time.
//
//   tradeloom-loadtest SERVICE_BINARY [turns] [fragments] [rate_per_second] [burst]
//
// Each stream writes its chunks in bursts of `burst` chunks per write. With
// a rate, bursts are paced so that all streams together send about that
// many chunks per second; without one (0) every stream sends as fast as it
// can. Each chunk carries the time its burst was written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "sim/fake_rest.h"
#include "sim/http_server.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string procField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "?";
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  std::vector<std::string> f;
  std::string cur;
  for (std::size_t i = close + 2; i < s.size(); ++i) {
    if (s[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  if (f.size() < 13) return 0;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVICE_BINARY [turns] [fragments] [rate_per_second]\n", argv[0]);
    return 2;
  }
  std::string bin = argv[1];
  int turns = argc > 2 ? std::stoi(argv[2]) : 1000;
  int fragments = argc > 3 ? std::stoi(argv[3]) : 200;
  double rate = argc > 4 ? std::stod(argv[4]) : 0;
  int burst = argc > 5 ? std::max(1, std::stoi(argv[5])) : 1;

  // The fake model: every request streams the fragments, each carrying the
  // time it was sent.
  auto interval = rate > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * turns * burst / rate))
                           : std::chrono::nanoseconds(0);
  tl::sim::HttpServer model([&](tl::sim::HttpExchange& ex) {
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    auto next = Clock::now();
    for (int i = 0; i < fragments; i += burst) {
      if (interval.count() > 0) {
        next += interval;
        std::this_thread::sleep_until(next);
      }
      std::string bytes;
      std::int64_t sent = nowNs();
      for (int k = i; k < std::min(fragments, i + burst); ++k) {
        bytes += fmt::format(
            R"(data: {{"id":"chatcmpl-load","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"content":"@{} "}},"finish_reason":null}}]}})"
            "\n\n",
            sent);
      }
      if (!ex.write(bytes)) return;
    }
    ex.write(R"(data: {"id":"chatcmpl-load","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
             "\n\ndata: [DONE]\n\n");
    ex.end();
  });

  // The fake platform: the bus sink measures each text fragment's latency
  // and counts the turns that ended.
  tl::sim::FakePlatform platform;
  std::mutex mu;
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(turns) * static_cast<std::size_t>(fragments));
  std::atomic<int> ends{0}, deltas{0};
  std::atomic<std::int64_t> lastNs{0};
  platform.bus().setFrameSink([&](std::string_view f) {
    std::int64_t now = nowNs();
    if (auto p = f.find("\"text\":\"@"); p != std::string_view::npos && f.find("text_delta") != std::string_view::npos) {
      std::int64_t sent = std::stoll(std::string(f.substr(p + 9, f.find(' ', p) - p - 9)));
      std::lock_guard lock(mu);
      latencies.push_back(now - sent);
      ++deltas;
    } else if (f.find(R"({"data":{"type":"end"}})") != std::string_view::npos) {
      ++ends;
    }
    lastNs = now;
  });

  char cfgPath[] = "/tmp/tl-load-XXXXXX";
  int fd = mkstemp(cfgPath);
  std::string cfg = "tradeloom_ws_url: " + platform.wsUrl() + "\nname: openai\nopenai:\n  api_key: sk-load\n";
  (void)!write(fd, cfg.data(), cfg.size());
  close(fd);

  pid_t pid = fork();
  if (pid == 0) {
    setenv("OPENAI_BASE_URL", (model.baseUrl() + "/v1/").c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(bin.c_str(), bin.c_str(), "-config", cfgPath, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!platform.bus().waitConnections(1, 20s)) {
    std::fprintf(stderr, "the service did not connect\n");
    kill(pid, SIGKILL);
    return 1;
  }
  // Wait for the subscription: frames go to the sink, so wait for the connection to be open.
  std::this_thread::sleep_for(200ms);

  double cpu0 = cpuSeconds(pid);
  auto t0 = Clock::now();
  std::int64_t t0ns = nowNs();
  for (int i = 0; i < turns; ++i) {
    tl::Envelope e;
    e.ID = "r" + std::to_string(i);
    e.Type = "agent.request";
    e.Version = "1.1";
    e.Source = "ui";
    e.Topic = "agent.openai.t" + std::to_string(i);
    e.Payload = tl::json::Raw(*tl::json::encode(tl::AgentRequestPayload{"go", ""}));
    platform.bus().send(0, *tl::json::encode(e));
  }
  auto until = t0 + 300s;
  while (ends.load() < turns && Clock::now() < until) std::this_thread::sleep_for(10ms);
  double secs = static_cast<double>(lastNs.load() - t0ns) / 1e9;
  double cpu = cpuSeconds(pid) - cpu0;
  std::string hwm = procField(pid, "VmHWM:");
  std::string threads = procField(pid, "Threads:");
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  unlink(cfgPath);

  std::vector<std::int64_t> l;
  {
    std::lock_guard lock(mu);
    l = latencies;
  }
  std::sort(l.begin(), l.end());
  auto pct = [&](double q) {
    return l.empty() ? 0.0 : static_cast<double>(l[static_cast<std::size_t>(q * static_cast<double>(l.size() - 1))]) / 1e6;
  };
  std::printf("turns %d, fragments per turn %d, %d per write, pace %s\n", turns, fragments, burst,
              rate > 0 ? fmt::format("{:.0f}/s", rate).c_str() : "as fast as possible");
  std::printf("turns ended          %d of %d\n", ends.load(), turns);
  std::printf("fragments relayed    %d in %.2f s = %.0f per second\n", deltas.load(), secs, deltas.load() / secs);
  std::printf("added latency        p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99), pct(1.0));
  std::printf("service peak memory %s\n", hwm.c_str());
  std::printf("service CPU          %.2f s (%.0f%% of one core over the run)\n", cpu, 100.0 * cpu / secs);
  std::printf("service exit         %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  (void)threads;
  platform.stop();
  return ends.load() == turns ? 0 : 1;
}
