// Peak memory of the service when its peers send too much: each case
// starts the service against the fakes, plays one hostile peer, waits for
// the service to say it refused, and prints the process's peak resident
// memory (VmHWM) beside the limit that applies.
//
//   build/bench/hostile_peers [SERVICE [CASE]]
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "sim/fake_model.h"
#include "sim/h2_server.h"
#include "sim/fake_rest.h"
#include "tests/test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::Endpoint;
using sim::FakeModel;
using sim::RestReply;

std::string gBin = TL_OPENAI_BIN;
// The peak of the service idle and connected, for the others to compare.
double gIdlePeak = 0;

// What the model is told of a tool's answer over tool_output_max_bytes.
const std::string kOverToolLimit = "for a tool result; ask for less";

// A field of /proc/PID/status in MiB ("VmHWM", "VmRSS").
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

struct Setup {
  testing::TempDir dir;
  sim::FakePlatform platform;
  FakeModel model;
  std::unique_ptr<testing::Process> proc;

  // The model at modelUrl when given (with the CA file that trusts it),
  // else the fake model.
  void start(const std::string& extra = "", const std::string& modelUrl = "", const std::string& caFile = "") {
    std::string config = dir.file("config.yml", "tradeloom_ws_url: " + platform.wsUrl() +
                                                    "\nname: openai\nreconnect_base_ms: 20\n"
                                                    "openai:\n  api_key: sk-test\n" + extra);
    std::vector<std::pair<std::string, std::string>> env{{"OPENAI_BASE_URL", modelUrl.empty() ? model.baseUrl() : modelUrl}};
    if (!caFile.empty()) env.emplace_back("SSL_CERT_FILE", caFile);
    proc = std::make_unique<testing::Process>(std::vector<std::string>{gBin, "-config", config}, env);
    platform.bus().waitFrames(0, 1, 10s);
  }
  void request(const std::string& thread, const std::string& text) {
    std::string frame = R"({"id":"r","type":"agent.request","version":"1.1","source":"ui","topic":"agent.openai.)" +
                        thread + R"(","payload":{"text":")" + text + R"("}})";
    platform.bus().send(0, frame);
  }
  // Waits until the refusal shows in the log or among the published frames.
  void report(const std::string& name, const std::string& limit, const std::string& waitFor) {
    auto until = std::chrono::steady_clock::now() + 60s;
    auto seenNow = [&] {
      if (proc->err().find(waitFor) != std::string::npos) return true;
      for (const auto& f : platform.bus().connection(0).frames) {
        if (f.find(waitFor) != std::string::npos) return true;
      }
      return false;
    };
    bool seen = false;
    while (!(seen = seenNow()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const double peak = statusMiB(proc->pid(), "VmHWM");
    std::printf("%-44s limit %-8s peak %7.1f MiB (idle %+6.1f)  now %7.1f MiB  %s\n", name.c_str(), limit.c_str(),
                peak, gIdlePeak > 0 ? peak - gIdlePeak : 0.0, statusMiB(proc->pid(), "VmRSS"),
                seen ? "" : "(not refused!)");
  }
};

void idle() {
  Setup s;
  s.start();
  s.proc->waitErr("connected", 10s);
  s.report("idle, connected", "-", "connected");
  gIdlePeak = statusMiB(s.proc->pid(), "VmHWM");
}

void restAnswer() {
  Setup s;
  std::string big = "[";
  for (int i = 0; big.size() < (100u << 20); ++i) big += (i ? "," : "") + std::string(R"({"symbol":"EURUSD","qty":1})");
  big += "]";
  s.platform.rest().set(Endpoint::Positions, RestReply::json(big));
  s.model.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "get_positions", "{}"),
                                          FakeModel::finishChunk("tool_calls")}));
  s.model.push(FakeModel::Answer::chunks({FakeModel::textChunk("ok"), FakeModel::finishChunk("stop")}));
  s.start();
  s.request("t1", "positions");
  s.report("REST answer of 100 MiB, a tool's", "1 MiB", kOverToolLimit);
}

// A REST answer under the REST client's limit and over a tool result's: it
// is refused at its head, and the model is told how large it was.
void toolResult(double mb) {
  Setup s;
  std::string big = "[";
  const std::string note(200, 'n');
  for (int i = 0; static_cast<double>(big.size()) < mb * (1 << 20); ++i) {
    big += (i ? "," : "") + std::string(R"({"symbol":"EURUSD","qty":1,"note":")") + note + "\"}";
  }
  big += "]";
  s.platform.rest().set(Endpoint::Positions, RestReply::json(big));
  s.model.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "get_positions", "{}"),
                                          FakeModel::finishChunk("tool_calls")}));
  s.model.push(FakeModel::Answer::chunks({FakeModel::textChunk("ok"), FakeModel::finishChunk("stop")}));
  s.start();
  s.request("t1", "positions");
  char name[64];
  std::snprintf(name, sizeof name, "REST answer of %.1f MiB, a tool result", mb);
  s.report(name, "1 MiB", R"("type":"end")");
}

// A model service over HTTP/2 that breaks the protocol: the turn fails with
// the connection's (or the stream's) error, within the session's limits.
void hostileHttp2(sim::H2Server::Misbehaviour m, const std::string& name, const std::string& limit,
                  const std::string& waitFor = R"("type":"error")") {
  Setup s;
  sim::H2Server server([](const sim::H2Request&) {
    sim::H2Reply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.pieces = {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n", "data: [DONE]\n\n"};
    return r;
  });
  server.misbehave(m);
  s.start("", server.baseUrl() + "/v1/", server.caFile());
  s.request("t1", "go");
  s.report(name, limit, waitFor);
}

void restStream() {
  Setup s;
  std::vector<std::string> pieces = {"["};
  const std::string piece = std::string(R"({"symbol":"EURUSD","qty":1},)") + std::string(1 << 20, ' ');
  for (int i = 0; i < 100; ++i) pieces.push_back(piece);
  s.platform.rest().set(Endpoint::Positions, RestReply::stream(pieces, RestReply::Ending::Hold));
  s.model.push(FakeModel::Answer::chunks({FakeModel::toolCallChunk(0, "c1", "get_positions", "{}"),
                                          FakeModel::finishChunk("tool_calls")}));
  s.model.push(FakeModel::Answer::chunks({FakeModel::textChunk("ok"), FakeModel::finishChunk("stop")}));
  s.start();
  s.request("t1", "positions");
  s.report("REST answer streamed, 100 MiB, no end", "1 MiB", kOverToolLimit);
}

void busMessage() {
  Setup s;
  s.start();
  s.platform.bus().send(0, R"({"id":"x","type":"agent.request","topic":"agent.openai.t1","payload":{"text":")" +
                               std::string(200u << 20, 'x') + "\"}}");
  s.report("bus message of 200 MiB", "64 MiB", "message over 64 MiB");
}

void toolArguments() {
  Setup s;
  std::vector<std::string> chunks;
  const std::string mb(1 << 20, 'a');
  for (int i = 0; i < 251; ++i) {
    chunks.push_back(FakeModel::toolCallChunk(0, i == 0 ? "c1" : "", i == 0 ? "get_status" : "", mb));
    chunks.push_back(FakeModel::textChunk(""));
  }
  s.model.push(FakeModel::Answer::chunks(chunks));
  s.start();
  s.request("t1", "go");
  s.report("tool arguments 251 x 1 MiB", "8 MiB", "tool call arguments over 8 MiB");
}

void streamLine() {
  Setup s;
  s.model.push(FakeModel::Answer::sse({"data: " + std::string(100u << 20, 'x')}).thenHang());
  s.start();
  s.request("t1", "go");
  s.report("event-stream line of 100 MiB", "8 MiB", "line over 8 MiB");
}

void fileReference() {
  testing::TempDir dir;
  std::string config = dir.file("config.yml", "tradeloom_ws_url: ws://127.0.0.1:1/ws\nopenai:\n  api_key: ${file:/dev/zero}\n");
  {
    testing::Process p({gBin, "-config", config});
    p.waitExit(60s);
  }
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("%-44s limit %-8s peak %7.1f MiB  (exited)\n", "${file:/dev/zero}", "1 MiB", ru.ru_maxrss / 1024.0);
}

}  // namespace
}  // namespace tl

int main(int argc, char** argv) {
  // hostile_peers [SERVICE [CASE]]: CASE picks the cases whose name holds it.
  if (argc > 1) tl::gBin = argv[1];
  const std::string only = argc > 2 ? argv[2] : "";
  using M = tl::sim::H2Server::Misbehaviour;
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"file", [] { tl::fileReference(); }},  // first: the only child waited for so far
      {"idle", [] { tl::idle(); }},
      {"rest answer", [] { tl::restAnswer(); }},
      {"tool result", [] { for (double mb : {9.5, 24.0, 49.0}) tl::toolResult(mb); }},
      {"rest stream", [] { tl::restStream(); }},
      {"bus message", [] { tl::busMessage(); }},
      {"tool arguments", [] { tl::toolArguments(); }},
      {"stream line", [] { tl::streamLine(); }},
      {"h2 settings", [] { tl::hostileHttp2(M::SettingsFlood, "HTTP/2 model: 100000 SETTINGS", "1000 ACKs"); }},
      {"h2 pings", [] {
         tl::hostileHttp2(M::PingFlood, "HTTP/2 model: 100000 PINGs (answered)", "1000 ACKs", R"("type":"end")");
       }},
      // Within the idle peak + 16 MiB: 1 MiB unsent, then 1000 ACKs in the session.
      {"h2 pings unread", [] { tl::hostileHttp2(M::PingFloodUnread, "HTTP/2 model: PINGs, reading nothing", "1 MiB"); }},
      {"h2 resets", [] { tl::hostileHttp2(M::RstFlood, "HTTP/2 model: 100000 RST_STREAMs", "-"); }},
      {"h2 headers", [] { tl::hostileHttp2(M::HugeHeaders, "HTTP/2 model: 100 KiB of headers", "64 KiB"); }},
      {"h2 continuation", [] {
         tl::hostileHttp2(M::EndlessContinuation, "HTTP/2 model: CONTINUATION without end", "8 frames");
       }},
  };
  for (const auto& [name, run] : cases) {
    // The idle peak is the others' measure: it runs whenever another does.
    if (only.empty() || name.find(only) != std::string::npos || name == "idle") run();
  }
}
