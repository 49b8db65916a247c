// tradeloom-loadtest: load test of the whole service on loopback. The
// program plays every peer of the service: the platform's REST API and bus
// on one port, the model service on another. It sends N agent requests at
// once (turns on threads t0 .. t<N-1>); the fake model answers each with a
// stream of F text fragments, each carrying the time it was written, its
// thread and its number ("@<ns>:<thread>:<seq> "); the bus end checks that
// every fragment comes back once, in order, on its own thread, and that
// every turn ends. At the end it prints the throughput, the latency the
// relay adds, the service's CPU per fragment, memory and threads, the
// connections it held to the model, and the load program's own CPU and
// threads.
//
//   tradeloom-loadtest [options] SERVICE_BINARY
//   tradeloom-loadtest --ceiling [options]
//
//   --turns N        concurrent turns (default 1000)
//   --fragments F    fragments per turn (default 200)
//   --rate R         fragments per second per stream; 0 (default): as fast as possible
//   --grid           paced writes on a shared 1 ms grid (the default with a rate)
//   --ungridded      paced writes, each at its own moment on its own timer
//   --burst B        fragments per write (default 1); paced, a write every B/R s
//   --timeout S      longest wait for all turns to end, in seconds (default 300)
//   --idle S         start the service, let it connect, wait S seconds, print
//                    its memory and threads, stop it
//   --stop-after S   stop the service with SIGTERM S seconds after the
//                    requests, while the streams still flow (see below)
//   --grace MS       with --stop-after: the service drains for up to MS ms
//                    before it stops (see below)
//   --soak M         keep the turns going for M minutes, with faults, and
//                    watch the service's memory, descriptors and threads
//                    (see below)
//   --ceiling        no service: an in-process relay on its own thread plays
//                    it, to show the load program's own limit
//   --admin          turn the service's admin endpoint on and scrape its
//                    /metrics every second during the run, as Prometheus
//                    would (one keep-alive connection, from a thread of its own)
//   --model-tls h1|h2
//                    nghttpx before the fake model (see below), offering
//                    http/1.1 only (h1) or h2 and http/1.1 (h2) by ALPN
//
// Pacing. As fast as possible, every stream with room in its socket writes
// once per sweep of the loop, back to back. On the grid, stream s's k-th
// write is due at the whole millisecond nearest phase(s) + k*B/R with the
// phases spread evenly over the period; one timer wakes the loop for each
// millisecond with writes due and every stream due then writes, each on its
// own socket. Ungridded, each stream has its own timer and a random phase,
// so every write is its own wake-up. Fragments that a full socket does not
// take wait in the stream's buffer, stamped with the time they were offered.
//
// Threads: the main thread starts and stops things and samples /proc every
// 50 ms; one event loop thread serves the REST API, the bus upgrade, the
// model streams and their pacing; one more reads and checks the bus (the
// single bus connection); in a ceiling run the relay has one thread more.
// The loop and bus threads run real-time (SCHED_FIFO) in the paced modes
// and at nice -10 as fast as possible, when the system allows it, so that
// a service with thousands of runnable threads cannot delay them.
//
// Stopping under load (--stop-after S, with a service only): the run goes
// as usual, and S seconds after the requests were sent the load program
// sends SIGTERM to the service, waits for its exit (at most 30 s, then
// SIGKILL), reads what the service sent to the end of its bus connection,
// stops the fake peers and reads the service's log. It reports the exit
// status and the time from SIGTERM to the exit ("stop: exit status N, T ms
// after SIGTERM") and whether the log's last line is "openai: stopped"
// ("stop: log ends with ..." or what it found instead). A stopping service
// gives every turn still running its thread's error change "openai: the
// service is stopping": the stop's lines tell how every turn ended (with
// its end, before or after SIGTERM; with that error; with another error,
// each text with its count; or with neither: stranded) and the time from
// SIGTERM to the last error change. The fragments that arrived are checked
// as usual (each once, in order, on its own thread, well formed, none after
// the turn's end or error change, one of the two per turn at most);
// fragments never relayed, model streams cut off and error changes after
// SIGTERM are expected and counted, not violations. The figures cover the
// run up to SIGTERM; --timeout does not apply. The caller picks fragments
// and rate so that the streams still flow at S: if every turn ends before
// then, the stop did not come mid-stream and the run fails. It passes when
// the service exited with status 0 within 1 s of SIGTERM, its log ends
// with "openai: stopped", nothing broke a rule, at least one fragment was
// relayed before SIGTERM, and no turn was stranded.
//
// A drain (--grace MS, with --stop-after): the service's configuration
// gets "stop_grace_ms: MS", so that SIGTERM starts a drain: the turns
// running go on to their end for up to MS ms, and those still running then
// get the stopping error. The stop passes when the service exited with
// status 0 within MS + 1000 ms of SIGTERM, no error change came within the
// grace, every error change has the stopping error's text, no turn was
// stranded, and the rest of the rules above hold; the stop's lines add how
// many turns ended with their end during the grace.
//
// The soak (--soak M, with a service only; not with --stop-after, --idle
// or --ceiling): for M minutes the load program keeps --turns turns going
// (default 500 here, with 50 fragments per turn at 5 per second unless
// --fragments and --rate say otherwise; a rate is needed): when a turn
// ends, by its end or an error change, the next request goes out at once
// on a new thread, and its slot's state on the bus is reused (see
// sim/load_bus.h), so that the load program's memory stays flat. The first
// turns are spread over a turn's length. A tenth of the turns have the
// fake model call a tool in their first round (get_positions or
// list_routes, answered by the fake REST API) and stream the text in the
// second; one model call in a hundred is refused with status 500 (which
// the service retries, so the turn ends either way). Half-way through
// every minute the fake bus drops its connection; the service connects
// again by itself. Fragments that were in flight at a drop may be lost,
// and so may a turn's end change (such a turn, silent long after the
// connection came back while the model sent its stream to the end, is
// counted as such): both are counted, not violations; a fragment that
// arrives twice, out of order or on the wrong thread still is. At the end
// of every minute it prints the service's RSS, open descriptors, threads,
// the CPU it used in that minute, the turns started and ended so far, the
// fragments relayed and the drops so far. At the end it waits for the
// turns under way, stops the service, and prints the drift over the
// second half (the last minute against the minute half-way: RSS in per
// cent, descriptors and threads in number) and the totals. It passes when
// every turn ended, nothing broke a rule, every drop happened, the service
// stopped cleanly, and RSS grew by 5% at most, the descriptors by 2 either
// way at most and the threads not at all over the second half. Tests
// shorten the minute with --minute-seconds N. scripts/soak builds and runs
// it.
//
// A TLS front before the model (--model-tls, with a service only): the
// load program starts nghttpx (/usr/sbin/nghttpx, sim/nghttpx_front.h) on
// a loopback port with a certificate made for the run, in front of the
// fake model, which stays plain HTTP/1.1; nghttpx opens one connection to
// it per request in flight. The service gets https://127.0.0.1:PORT/v1/
// and SSL_CERT_FILE naming the certificate. The report adds nghttpx's CPU,
// the requests its access log shows by protocol and client connection, and
// its log's path. nghttpx runs one worker thread (--workers=1): relaying
// a thousand streams it takes a fraction of a core, less than the service,
// paced or as fast as possible (its CPU line shows how much).
//
// Connections to the model: every 250 ms the sampling also counts the TCP
// connections the service (in a ceiling run, the relay) holds to the port
// it dials for the model, the fake model's or nghttpx's: the kernel's
// sockets with that remote port (sock_diag) whose inodes are among the
// process's open files. The report gives the most at once, how many were
// seen in all (one that lived between two counts only is missed) and the
// CPU the counting took (the main thread's, in the load program's CPU), and
// what the fake model accepted, which is exact.
//
// The service is started as SERVICE_BINARY -config CFG with
// OPENAI_BASE_URL pointing at the fake model (or nghttpx); its output goes to
// /tmp/tl-load-<pid>.log, whose tail is shown when the run fails. The exit
// status is 0 when every turn ended with no broken rule and the service
// stopped cleanly on SIGTERM (with --stop-after: when the stop passed as
// above; with --soak: when the soak did), 1 otherwise, 2 for a bad command
// line.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "sim/load_bus.h"
#include "sim/load_common.h"
#include "sim/load_peers.h"
#include "sim/load_proc.h"
#include "sim/load_relay.h"
#include "sim/load_scrape.h"
#include "sim/load_soak.h"
#include "sim/load_sockets.h"
#include "sim/nghttpx_front.h"

namespace {

using namespace std::chrono_literals;
using namespace tl::load;
namespace net = boost::asio;

constexpr const char* kUsage =
    "usage: tradeloom-loadtest [options] SERVICE_BINARY\n"
    "       tradeloom-loadtest --ceiling [options]\n"
    "  --turns N        concurrent turns (default 1000)\n"
    "  --fragments F    fragments per turn (default 200)\n"
    "  --rate R         fragments per second per stream; 0 (default): as fast as possible\n"
    "  --grid           paced writes on a shared 1 ms grid (the default with a rate)\n"
    "  --ungridded      paced writes, each stream on its own timer, random phases\n"
    "  --burst B        fragments per write (default 1)\n"
    "  --timeout S      longest wait for all turns to end, seconds (default 300)\n"
    "  --idle S         start the service, wait S seconds, print its memory and threads\n"
    "  --stop-after S   SIGTERM to the service S s after the requests, mid-stream; passes when\n"
    "                   it exits with status 0 within 1 s, its log ends with \"openai: stopped\" and\n"
    "                   every turn got its end or an error change (--timeout does not apply)\n"
    "  --grace MS       with --stop-after: the service gets stop_grace_ms: MS, so that the signal\n"
    "                   starts a drain; passes when it exits with status 0 within MS + 1000 ms,\n"
    "                   turns ending within the grace end normally, the rest with the stopping error\n"
    "  --soak M         keep --turns turns going for M minutes (defaults then: 500 turns, 50 fragments,\n"
    "                   rate 5): a tenth call a tool first, one model call in 100 is refused with\n"
    "                   status 500, the bus connection is dropped once a minute; a line per minute;\n"
    "                   passes when every turn ended, nothing was lost but fragments in flight at a\n"
    "                   drop, and the service's RSS (at most +5%), descriptors (+-2) and threads\n"
    "                   stayed flat over the second half\n"
    "  --ceiling        no service: an in-process relay shows the load program's own limit\n"
    "  --admin          the service's admin endpoint on, /metrics scraped every second\n"
    "  --model-tls h1|h2\n"
    "                   nghttpx (TLS) before the fake model, offering http/1.1 only (h1)\n"
    "                   or h2 and http/1.1 (h2) by ALPN\n";

// The soak's defaults, where the command line does not say.
constexpr int kSoakTurns = 500;
constexpr int kSoakFragments = 50;
constexpr double kSoakRate = 5;

// What the command line said outright, where defaults and checks depend on it.
struct Given {
  bool grid = false, ungridded = false;
  bool turns = false, fragments = false, rate = false, minute = false;
};

// The soak's defaults, the pace, and the options that go together checked.
bool checkOptions(Options& opt, const Given& given, std::string& err) {
  if (opt.soak()) {
    if (!given.turns) opt.turns = kSoakTurns;
    if (!given.fragments) opt.fragments = kSoakFragments;
    if (!given.rate) opt.rate = kSoakRate;
  }
  if (opt.turns < 1 || opt.fragments < 0 || opt.burst < 1 || opt.rate < 0 || opt.timeoutSeconds <= 0) {
    err = "turns and burst must be at least 1, fragments, rate and timeout not negative";
    return false;
  }
  if (given.grid && given.ungridded) {
    err = "--grid or --ungridded, not both";
    return false;
  }
  if ((given.grid || given.ungridded) && opt.rate <= 0) {
    err = "--grid and --ungridded need a --rate";
    return false;
  }
  opt.pace = opt.rate <= 0 ? Pace::Fast : given.ungridded ? Pace::Ungridded : Pace::Grid;
  if (opt.pace == Pace::Grid && 1000.0 * opt.burst / opt.rate < 1.0) {
    err = "on the grid a stream writes at most once a millisecond: --rate at most 1000 x --burst";
    return false;
  }
  if (opt.ceiling && opt.idleSeconds >= 0) {
    err = "--idle needs the service, not --ceiling";
    return false;
  }
  if (opt.stopAfterSeconds > 0 && opt.ceiling) {
    err = "--stop-after needs the service, not --ceiling";
    return false;
  }
  if (opt.admin && opt.ceiling) {
    err = "--admin needs the service, not --ceiling";
    return false;
  }
  if (opt.modelTls != ModelTls::None && opt.ceiling) {
    err = "--model-tls needs the service, not --ceiling";
    return false;
  }
  if (opt.stopAfterSeconds > 0 && opt.idleSeconds >= 0) {
    err = "--stop-after or --idle, not both";
    return false;
  }
  if (opt.graceMs >= 0 && opt.stopAfterSeconds <= 0) {
    err = "--grace needs --stop-after";
    return false;
  }
  if (opt.soak() && (opt.ceiling || opt.stopAfterSeconds > 0 || opt.idleSeconds >= 0)) {
    err = "--soak needs the service, and not --stop-after, --idle or --ceiling";
    return false;
  }
  if (opt.soak() && (opt.rate <= 0 || opt.fragments < 1)) {
    err = "--soak needs paced streams of at least one fragment: --rate above 0";
    return false;
  }
  if (given.minute && !opt.soak()) {
    err = "--minute-seconds needs --soak";
    return false;
  }
  if (!opt.ceiling && opt.service.empty()) {
    err = "no service binary";
    return false;
  }
  return true;
}

bool parseArgs(int argc, char** argv, Options& opt, std::string& err) {
  Given given;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](double& out) {
      if (i + 1 >= argc) {
        err = fmt::format("{} needs a value", a);
        return false;
      }
      char* end = nullptr;
      out = std::strtod(argv[++i], &end);
      if (!end || *end != '\0' || !std::isfinite(out)) {
        err = fmt::format("{}: not a number: {}", a, argv[i]);
        return false;
      }
      return true;
    };
    double v = 0;
    if (a == "--ceiling") {
      opt.ceiling = true;
    } else if (a == "--admin") {
      opt.admin = true;
    } else if (a == "--grid") {
      given.grid = true;
    } else if (a == "--ungridded") {
      given.ungridded = true;
    } else if (a == "--turns") {
      if (!value(v)) return false;
      opt.turns = static_cast<int>(v);
      given.turns = true;
    } else if (a == "--fragments") {
      if (!value(v)) return false;
      opt.fragments = static_cast<int>(v);
      given.fragments = true;
    } else if (a == "--rate") {
      if (!value(v)) return false;
      opt.rate = v;
      given.rate = true;
    } else if (a == "--burst") {
      if (!value(v)) return false;
      opt.burst = static_cast<int>(v);
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      opt.timeoutSeconds = v;
    } else if (a == "--idle") {
      if (!value(v)) return false;
      opt.idleSeconds = v;
    } else if (a == "--stop-after") {
      if (!value(v)) return false;
      if (v <= 0) {
        err = "--stop-after needs a number of seconds above 0";
        return false;
      }
      opt.stopAfterSeconds = v;
    } else if (a == "--grace") {
      if (!value(v)) return false;
      if (v < 0 || v != std::floor(v) || v > 3'600'000) {
        err = "--grace needs a whole number of milliseconds, 0 to 3600000";
        return false;
      }
      opt.graceMs = static_cast<std::int64_t>(v);
    } else if (a == "--soak") {
      if (!value(v)) return false;
      if (v < 1 || v != std::floor(v) || v > 100'000) {
        err = "--soak needs a whole number of minutes, at least 1";
        return false;
      }
      opt.soakMinutes = static_cast<int>(v);
    } else if (a == "--minute-seconds") {
      // The soak's minute made shorter, for tests.
      if (!value(v)) return false;
      if (v <= 0) {
        err = "--minute-seconds needs a number of seconds above 0";
        return false;
      }
      opt.minuteSeconds = v;
      given.minute = true;
    } else if (a == "--model-tls") {
      if (i + 1 >= argc) {
        err = "--model-tls needs h1 or h2";
        return false;
      }
      const std::string_view p = argv[++i];
      if (p == "h1") {
        opt.modelTls = ModelTls::H1;
      } else if (p == "h2") {
        opt.modelTls = ModelTls::H2;
      } else {
        err = fmt::format("--model-tls: h1 or h2, not {}", p);
        return false;
      }
    } else if (a == "-h" || a == "--help") {
      err.clear();
      return false;
    } else if (a.starts_with("-")) {
      err = fmt::format("unknown option {}", a);
      return false;
    } else if (opt.service.empty()) {
      opt.service = std::string(a);
    } else {
      err = fmt::format("one service binary only (got {} and {})", opt.service, a);
      return false;
    }
  }
  return checkOptions(opt, given, err);
}

std::string paceText(const Options& o) {
  const std::string per = o.burst == 1 ? "1 fragment per write" : fmt::format("{} fragments per write", o.burst);
  switch (o.pace) {
    case Pace::Fast:
      return "as fast as possible, " + per;
    case Pace::Grid:
      return fmt::format("{:g}/s per stream on a shared 1 ms grid (a write every {:.3g} ms, phases spread evenly), {}",
                         o.rate, 1000.0 * o.burst / o.rate, per);
    case Pace::Ungridded:
      return fmt::format(
          "{:g}/s per stream ungridded (a write every {:.3g} ms, each on its own timer, random phases), {}", o.rate,
          1000.0 * o.burst / o.rate, per);
  }
  return "";
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;  // ms
  bool any = false;
};

Percentiles percentiles(std::vector<std::int64_t>& v) {
  Percentiles p;
  if (v.empty()) return p;
  p.any = true;
  auto at = [&](double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1e6;
  };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.max = static_cast<double>(*std::max_element(v.begin(), v.end())) / 1e6;
  return p;
}

std::string ms3(double ms) { return ms < 10 ? fmt::format("{:.3f} ms", ms) : fmt::format("{:.1f} ms", ms); }

std::string mb(long kb) { return kb < 0 ? "?" : fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024.0); }

std::string perSecond(std::int64_t n, double secs) {
  return secs > 0 ? fmt::format("{:.0f}/s", static_cast<double>(n) / secs) : "-";
}

void line(std::string_view label, const std::string& text) {
  std::printf("%-22s %s\n", std::string(label).c_str(), text.c_str());
}

constexpr int kNice = -10;

// Between two counts of the connections to the model: a count costs a few
// milliseconds of CPU (the kernel walks its whole table of connections).
constexpr auto kCountEvery = std::chrono::milliseconds(250);

// The line the service logs last when it stops.
constexpr std::string_view kStoppedLine = "openai: stopped";

// "YYYY/MM/DD HH:MM:SS ", the stamp every log line starts with.
bool isLogStamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  constexpr std::size_t kMax = 200;
  return fmt::format("\"{}{}\"", s.substr(0, kMax), s.size() > kMax ? "..." : "");
}

// Whether the log's last line is `want` after its stamp; what was found
// instead when it is not.
struct LogEnd {
  bool ok = false;
  std::string text;
};

LogEnd checkLogEnd(const std::string& log, std::string_view want) {
  std::vector<std::string_view> lines;
  std::string_view rest(log);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (lines.empty()) return {false, "log is empty (or unreadable)"};
  auto message = [](std::string_view l) { return l.size() > 20 && isLogStamp(l.substr(0, 20)) ? l.substr(20) : l; };
  const auto it = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) { return message(l) == want; });
  if (it == lines.end()) {
    return {false, fmt::format("log has no {}; its last line: {}", quoted(want), quoted(lines.back()))};
  }
  const auto after = static_cast<std::size_t>(lines.end() - it - 1);
  if (after == 0) return {true, fmt::format("log ends with {}", quoted(want))};
  return {false, fmt::format("log has {}, then {} line{} after it: {}{}", quoted(want), after, after == 1 ? "" : "s",
                             quoted(*(it + 1)), after > 1 ? " ... " + quoted(lines.back()) : "")};
}

void printViolations(const std::vector<Violation>& violations) {
  for (const auto& v : violations) {
    std::string ex;
    for (const auto& e : v.examples) ex += (ex.empty() ? "" : "; ") + e;
    std::printf("  %-38s %lld%s%s\n", v.kind.c_str(), static_cast<long long>(v.count), ex.empty() ? "" : "  e.g. ",
                ex.c_str());
  }
}

void nameThread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

// What every mode shares: the fake peers (the platform and the model) on
// one loop and the bus end on another, each on a thread of its own;
// nghttpx before the model when asked; the service, or in a ceiling run the
// relay; the scraper of the service's metrics; and the sampling of the
// threads and of the connections to the model. It lives in main's frame
// until the process ends, and its threads point into it.
struct Harness {
  Harness(const Options& o, std::uint64_t fileLimit) : opt(o), nofile(fileLimit) {}
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Listens, starts the loops, nghttpx when asked and the service (or the
  // relay), and waits for its subscription on the bus; false, with
  // everything stopped and why said, when any of it fails.
  bool start();
  // Stops the service (SIGTERM, SIGKILL when it is not gone within 30 s and
  // the grace) or the relay; false when the service had to be killed.
  // exitMs: how long it took.
  bool stopService(double& exitMs);
  // Once the service is stopped: nghttpx, then the loops, then the
  // configuration file go.
  void finish();
  // Says why the run failed, stops everything and shows the logs' last
  // lines; the exit status, 1.
  int fail(const std::string& why);
  void showFrontLog() const;

  // Samples the threads and, every kCountEvery, the connections to the model.
  void sample();
  // Samples until `until`; false when the service ended meanwhile.
  bool sampleUntil(Clock::time_point until);
  const char* selfThreadsText() const {
    return opt.ceiling ? "(main: control and sampling; fake peers' loop; bus reader; the relay's thread counted as "
                         "the service)"
                       : "(main: control and sampling; fake peers' loop; bus reader)";
  }

  const Options& opt;
  const std::uint64_t nofile;
  // The loops outlive everything that uses them.
  net::io_context loopIoc{1}, busIoc{1};
  std::optional<StreamBoard> board;
  std::optional<Bus> bus;
  std::optional<Peers> peers;
  std::optional<Relay> relay;
  net::executor_work_guard<net::io_context::executor_type> loopWork = net::make_work_guard(loopIoc);
  net::executor_work_guard<net::io_context::executor_type> busWork = net::make_work_guard(busIoc);
  std::atomic<int> realtime{0}, raised{0};
  std::atomic<pid_t> loopTid{0}, busTid{0};
  std::thread loopT, busT;
  std::unique_ptr<tl::sim::NghttpxFront> front;
  tl::sim::NghttpxFront::Options frontOptions;
  std::string frontLog;
  std::uint16_t modelDialPort = 0;
  std::string cfgPath, logPath;
  Child child;
  std::optional<Scraper> scraper;
  std::string pidText;
  int svcThreadsMax = 0, selfThreadsMax = 0;
  std::optional<ConnectionCounter> modelConns;
  Clock::time_point nextCount;

 private:
  void startLoops();
  void raise(std::atomic<pid_t>& tid);
  // nghttpx when asked, then the relay or the service: false (the loops
  // stopped, why said) when one cannot start.
  bool startService();
  bool spawn(const std::string& modelBase);
  bool awaitSubscription();
  bool failEarly(const std::string& why);
  void stopLoops();
};

bool Harness::start() {
  if (opt.soak()) board.emplace(opt.turns);
  StreamBoard* const boardPtr = board ? &*board : nullptr;
  try {
    bus.emplace(busIoc, opt, boardPtr);
    peers.emplace(
        loopIoc, opt, [this](int fd, std::string key) { bus->adopt(fd, std::move(key)); }, boardPtr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tradeloom-loadtest: cannot listen: %s\n", e.what());
    return false;
  }
  startLoops();
  return startService() && awaitSubscription();
}

// The loop and bus threads run at a higher priority than the service's
// threads, so that a service with many busy threads does not starve them:
// the pacing and the receive times stay the load program's own. Paced,
// they are real-time threads (their work per wake-up is bounded by the
// pace; the kernel keeps 5% of each second for the rest anyway); as fast as
// possible, where the loop is busy throughout, a lower nice.
void Harness::raise(std::atomic<pid_t>& tid) {
  tid = gettid();
  if (opt.pace != Pace::Fast) {
    sched_param sp{};
    sp.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) {
      ++realtime;
      return;
    }
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid.load()), kNice) == 0) ++raised;
}

void Harness::startLoops() {
  loopT = std::thread([this] {
    raise(loopTid);
    loopIoc.run();
  });
  busT = std::thread([this] {
    raise(busTid);
    busIoc.run();
  });
  nameThread(loopT, "load-peers");
  nameThread(busT, "load-bus");
}

void Harness::stopLoops() {
  loopIoc.stop();
  busIoc.stop();
  loopT.join();
  busT.join();
}

bool Harness::failEarly(const std::string& why) {
  std::fprintf(stderr, "tradeloom-loadtest: %s\n", why.c_str());
  stopLoops();
  return false;
}

bool Harness::startService() {
  // nghttpx before the fake model, when asked; the service dials it instead.
  if (opt.modelTls != ModelTls::None) {
    frontOptions.protocols =
        opt.modelTls == ModelTls::H2 ? tl::sim::NghttpxFront::Protocols::H2 : tl::sim::NghttpxFront::Protocols::H1;
    frontOptions.logFile = frontLog = fmt::format("/tmp/tl-load-{}-nghttpx.log", getpid());
    auto f = tl::sim::NghttpxFront::create(peers->modelPort(), frontOptions);
    if (!f) return failEarly(f.error().text());
    front = std::move(*f);
  }
  const std::string modelBase =
      front ? front->baseUrl() + "/v1/" : fmt::format("http://127.0.0.1:{}/v1/", peers->modelPort());
  modelDialPort = front ? front->port() : peers->modelPort();
  if (opt.ceiling) {
    relay.emplace(opt, peers->platformPort(), peers->modelPort());
    if (!relay->start()) return failEarly("the relay cannot dial the bus");
    return true;
  }
  return spawn(modelBase);
}

// The service, with a configuration file of the run's own.
bool Harness::spawn(const std::string& modelBase) {
  char tmpl[] = "/tmp/tl-load-XXXXXX.yml";
  int fd = mkstemps(tmpl, 4);
  if (fd < 0) return failEarly(fmt::format("cannot make a config file: {}", std::strerror(errno)));
  cfgPath = tmpl;
  const std::string cfg = fmt::format(
      "tradeloom_ws_url: ws://127.0.0.1:{}/ws\nname: openai\nopenai:\n  api_key: sk-load\n{}{}",
      peers->platformPort(), opt.admin ? "admin_listen: 127.0.0.1:0\n" : "",
      opt.graceMs >= 0 ? fmt::format("stop_grace_ms: {}\n", opt.graceMs) : "");
  const bool wrote = ::write(fd, cfg.data(), cfg.size()) == static_cast<ssize_t>(cfg.size());
  ::close(fd);
  if (!wrote) {
    unlink(cfgPath.c_str());
    return failEarly("cannot write " + cfgPath);
  }
  logPath = fmt::format("/tmp/tl-load-{}.log", getpid());
  std::string err;
  auto c = spawnService(opt.service, cfgPath, logPath, modelBase, front ? front->caFile() : "", &err);
  if (!c) {
    unlink(cfgPath.c_str());
    return failEarly(err);
  }
  child = *c;
  return true;
}

// The service (or the relay) connects and subscribes; then the scraper
// starts on the admin port the service logged, and the sampling begins.
bool Harness::awaitSubscription() {
  const auto connectBy = Clock::now() + 20s;
  while (!bus->subscribed()) {
    if (!opt.ceiling && waitChild(child, 0ms)) {
      fail(fmt::format("the service ended before subscribing: {}", describeStatus(child.status)));
      return false;
    }
    if (Clock::now() >= connectBy) {
      fail("no subscription on the bus within 20 s");
      return false;
    }
    bus->waitUntil(50ms, [&] { return bus->subscribed(); });
  }
  if (opt.admin) {
    const std::string_view kListening = "openai: admin: listening on 127.0.0.1:";
    std::string log = readFile(logPath);
    auto at = log.find(kListening);
    if (at == std::string::npos) {
      fail("no admin endpoint in the service's log");
      return false;
    }
    scraper.emplace(static_cast<std::uint16_t>(std::atoi(log.c_str() + at + kListening.size())), 1000ms);
  }
  pidText = opt.ceiling ? "self" : std::to_string(child.pid);
  modelConns.emplace(opt.ceiling ? getpid() : child.pid, modelDialPort);
  nextCount = Clock::now();
  return true;
}

bool Harness::stopService(double& exitMs) {
  if (opt.ceiling) {
    auto s0 = Clock::now();
    relay->stop();
    exitMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    return true;
  }
  auto s0 = Clock::now();
  if (!child.exited) ::kill(child.pid, SIGTERM);
  bool clean = waitChild(child, 30s + std::chrono::milliseconds(std::max<std::int64_t>(opt.graceMs, 0)));
  exitMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  if (!clean) {
    ::kill(child.pid, SIGKILL);
    waitChild(child, 10s);
  }
  // What the service sent before it went is read to the end of its
  // connection before the figures are taken.
  bus->waitUntil(2s, [&] { return bus->openConnections() == 0; });
  return clean;
}

void Harness::finish() {
  front.reset();
  stopLoops();
  if (!cfgPath.empty()) unlink(cfgPath.c_str());
}

void Harness::showFrontLog() const {
  if (!frontLog.empty()) {
    std::fprintf(stderr, "--- nghttpx's log (%s), last lines ---\n%s", frontLog.c_str(), tailFile(frontLog, 15).c_str());
  }
}

int Harness::fail(const std::string& why) {
  std::fprintf(stderr, "tradeloom-loadtest: %s\n", why.c_str());
  double ms = 0;
  stopService(ms);
  front.reset();
  stopLoops();
  if (!logPath.empty()) {
    std::fprintf(stderr, "--- the service's log (%s), last lines ---\n%s", logPath.c_str(),
                 tailFile(logPath, 30).c_str());
  }
  showFrontLog();
  if (!cfgPath.empty()) unlink(cfgPath.c_str());
  return 1;
}

void Harness::sample() {
  ProcStatus s = readStatus(pidText);
  ProcStatus me = opt.ceiling ? s : readStatus("self");
  svcThreadsMax = std::max(svcThreadsMax, opt.ceiling ? 1 : s.threads);
  selfThreadsMax = std::max(selfThreadsMax, opt.ceiling ? me.threads - 1 : me.threads);
  if (const auto now = Clock::now(); now >= nextCount) {
    modelConns->sample();
    nextCount = now + kCountEvery;
  }
}

bool Harness::sampleUntil(Clock::time_point until) {
  for (;;) {
    sample();
    const auto now = Clock::now();
    if (now >= until) return true;
    if (waitChild(child, std::min<std::chrono::milliseconds>(
                             50ms, std::chrono::ceil<std::chrono::milliseconds>(until - now)))) {
      return false;
    }
  }
}

std::string exitText(const Child& child, bool clean, double exitMs) {
  return clean ? fmt::format("{}, {:.0f} ms after SIGTERM", describeStatus(child.status), exitMs)
               : fmt::format("no exit within 30 s of SIGTERM; killed ({})", describeStatus(child.status));
}

// What the fake model saw that breaks a rule, added to the bus's findings.
void addModelViolations(BusResults& br, const ModelStats& ms, int brokenInRun) {
  if (ms.unknownTurn > 0) {
    br.violations.push_back(Violation{"model request naming no turn", ms.unknownTurn, {}});
  }
  if (brokenInRun > 0) {
    br.violations.push_back(Violation{"model stream cut off by the service", brokenInRun, {}});
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// ---- The idle run (--idle)

int runIdle(Harness& h) {
  const Options& opt = h.opt;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.idleSeconds));
  if (!h.sampleUntil(until)) {
    return h.fail(fmt::format("the service ended while idle: {}", describeStatus(h.child.status)));
  }
  ProcStatus s = readStatus(h.pidText);
  double cpu = procCpuSeconds(h.child.pid);
  double exitMs = 0;
  const bool clean = h.stopService(exitMs);
  h.finish();
  std::printf("tradeloom-loadtest: idle run of %s\n", opt.service.c_str());
  line("idle for", fmt::format("{:g} s after subscribing", opt.idleSeconds));
  line("service RSS", fmt::format("{} (peak {})", mb(s.rssKb), mb(s.hwmKb)));
  line("service threads", fmt::format("{} (max sampled {})", s.threads, h.svcThreadsMax));
  line("service CPU", fmt::format("{:.2f} s since its start", cpu));
  line("load program threads", fmt::format("{} {}", h.selfThreadsMax, h.selfThreadsText()));
  line("service exit", exitText(h.child, clean, exitMs));
  std::printf("service log            %s\n", h.logPath.c_str());
  return clean && shellStatus(h.child.status) == 0 ? 0 : 1;
}

// ---- The soak (--soak)

// How the soak went, up to the service's stop.
struct SoakRun {
  std::vector<MinuteSample> minutes;
  bool died = false;
  double drainSeconds = 0;
  double svcCpuUsed = 0;
  double soakSeconds = 0;
  int brokenInRun = 0;
};

void printSoakHeader(const Options& opt, std::chrono::duration<double> turnLength) {
  std::printf("tradeloom-loadtest: soak of %s for %d minute%s%s\n", opt.service.c_str(), opt.soakMinutes,
              opt.soakMinutes == 1 ? "" : "s",
              opt.minuteSeconds == 60 ? "" : fmt::format(" (a minute of {:g} s)", opt.minuteSeconds).c_str());
  line("turns at once",
       fmt::format("{}, each followed by the next on a new thread as soon as it ends (the first ones spread over "
                   "{:.1f} s)",
                   opt.turns, turnLength.count()));
  line("fragments per turn", std::to_string(opt.fragments));
  line("mode", paceText(opt));
  line("faults", fmt::format("a tenth of the turns call a tool first; one model call in {} refused with status 500; "
                             "the bus connection dropped half-way through every minute",
                             100));
  std::fflush(stdout);
}

MinuteSample takeMinute(Harness& h, int m) {
  MinuteSample s;
  s.minute = m;
  const ProcStatus st = readStatus(h.pidText);
  s.rssKb = st.rssKb;
  s.threads = st.threads;
  s.fds = openFiles(h.child.pid);
  s.cpuSeconds = procCpuSeconds(h.child.pid);
  s.progress = h.bus->soakProgress();
  return s;
}

// Every slot's first turn, spread over a turn's length so that the turns
// do not end and start again in waves; then, minute after minute, a drop
// of the bus connection half-way through the minute and a line at its end.
// Then no new turn, and the turns under way go to their end.
SoakRun soakMinutes(Harness& h) {
  const Options& opt = h.opt;
  const std::chrono::duration<double> minute(opt.minuteSeconds);
  const std::chrono::duration<double> turnLength(opt.fragments / opt.rate);
  printSoakHeader(opt, turnLength);
  SoakRun run;
  if (h.scraper) h.scraper->start();
  const auto t0 = Clock::now();
  auto at = [&](double m) { return t0 + std::chrono::duration_cast<Clock::duration>(minute * m); };
  run.minutes.push_back(takeMinute(h, 0));
  h.bus->startSoak(std::chrono::duration_cast<std::chrono::nanoseconds>(turnLength));
  bool& died = run.died;
  for (int m = 1; m <= opt.soakMinutes; ++m) {
    if ((died = !h.sampleUntil(at(m - 0.5)))) break;
    h.bus->dropConnection();
    if ((died = !h.sampleUntil(at(m)))) break;
    run.minutes.push_back(takeMinute(h, m));
    std::printf("%s\n", minuteLine(run.minutes.back(), run.minutes[run.minutes.size() - 2]).c_str());
    std::fflush(stdout);
  }
  h.bus->finishSoak();
  // The turns under way go to their end; one whose end change went with
  // a drop is given up by the bus a while after the connection is back.
  const auto t1 = Clock::now();
  const auto drainBy = t1 + std::chrono::duration_cast<Clock::duration>(lostTurnSilence(opt)) + 30s;
  while (!died && h.bus->soakProgress().running > 0 && Clock::now() < drainBy) {
    h.sample();
    if ((died = waitChild(h.child, 0ms))) break;
    h.bus->waitUntil(50ms, [&] { return h.bus->soakProgress().running == 0; });
  }
  run.drainSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  run.svcCpuUsed = procCpuSeconds(h.child.pid) - run.minutes.front().cpuSeconds;
  run.soakSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.brokenInRun = h.peers->streamsBrokenNow();
  return run;
}

void printSoakTraffic(const BusResults& br, const ModelStats& ms, const RestStats& rs, double drainSeconds) {
  line("turns", fmt::format("{} started: {} ended with their end ({} after a tool call), {} with an error change, "
                            "{} lost their end change at a drop; {} never ended",
                            br.turnsStarted, br.turnsEnded, br.toolTurnsEnded, br.turnsStopping + br.turnsOtherError,
                            br.endsLostAtDrop, br.turnsStranded));
  for (const auto& [text, turns] : br.otherErrors) {
    line("  error", fmt::format("{} ({} turn{})", quoted(text), turns, turns == 1 ? "" : "s"));
  }
  line("last turns", fmt::format("ended within {:.1f} s of the soak's end", drainSeconds));
  line("fragments",
       fmt::format("{} offered, {} relayed; {} lost at drops (in {} turns), {} not relayed in turns ended by an "
                   "error, {} in turns that never ended",
                   ms.offered, br.relayed, br.lostAtDrop, br.turnsHitByDrop, br.unrelayedInError, br.unrelayed));
  line("model", fmt::format("{} requests: {} answered with a tool call, {} refused with status 500; {} streams sent "
                            "to the end, at most {} at once; {} connections accepted, at most {} open",
                            ms.requests, ms.toolAnswers, ms.refused, ms.streamsDone, ms.maxLiveStreams,
                            ms.connections, ms.maxOpenConnections));
  line("REST", fmt::format("touch {}, messages {}, positions {}, routes {}, other {}; bus upgrades {}", rs.touches,
                           rs.messages, rs.positions, rs.routes, rs.providers + rs.tools + rs.other, rs.upgrades));
  line("bus", fmt::format("{} connection(s), {} dropped by the bus; {} frames ({:.1f} MB): {} text_delta, {} end, {} "
                          "error, {} other",
                          br.connections, br.drops, br.frames, static_cast<double>(br.bytes) / 1e6, br.deltaFrames,
                          br.ends, br.errors, br.other));
}

// The soak's report once the service is stopped, and its verdict.
int reportSoak(Harness& h, const SoakRun& run, bool cleanExit, double exitMs) {
  const Options& opt = h.opt;
  const ProcStatus self = readStatus("self");
  BusResults br = h.bus->results();
  addModelViolations(br, h.peers->model(), run.brokenInRun);
  std::vector<std::string> failures;
  if (run.minutes.size() > 1) {
    const Drift drift = secondHalfDrift(run.minutes);
    line("drift", drift.text);
    failures.insert(failures.end(), drift.failures.begin(), drift.failures.end());
  }
  printSoakTraffic(br, h.peers->model(), h.peers->rest(), run.drainSeconds);
  line("service CPU", fmt::format("{:.1f} s ({:.0f}% of a core over {:.0f} s)", run.svcCpuUsed,
                                  100 * run.svcCpuUsed / run.soakSeconds, run.soakSeconds));
  line("service threads", fmt::format("max {} (sampled every 50 ms)", h.svcThreadsMax));
  line("service exit", run.died ? fmt::format("died during the soak: {}", describeStatus(h.child.status))
                                : exitText(h.child, cleanExit, exitMs));
  line("load program", fmt::format("RSS {} (peak {}), {} threads", mb(self.rssKb), mb(self.hwmKb), h.selfThreadsMax));
  const std::int64_t nv = br.violationCount();
  if (nv == 0) {
    line("checks", "ok: every fragment that arrived came once, in order, on its own thread; one end or error "
                   "change per turn, nothing after it; nothing lost but at a drop");
  } else {
    line("checks", fmt::format("{} VIOLATIONS", nv));
    printViolations(br.violations);
  }
  if (run.died) failures.push_back("the service died: " + describeStatus(h.child.status));
  if (!run.died && !cleanExit) failures.push_back("no exit within 30 s of SIGTERM");
  if (cleanExit && shellStatus(h.child.status) != 0) failures.push_back(describeStatus(h.child.status));
  if (br.turnsStranded > 0) {
    failures.push_back(fmt::format("{} turn{} never ended", br.turnsStranded, br.turnsStranded == 1 ? "" : "s"));
  }
  if (!run.died && br.drops < opt.soakMinutes) {
    failures.push_back(fmt::format("{} drops of {}: the service was not connected", br.drops, opt.soakMinutes));
  }
  if (nv > 0) failures.push_back(fmt::format("{} violations", nv));
  std::printf("service log            %s\n", h.logPath.c_str());
  if (failures.empty()) {
    std::printf("soak: passed\n");
    return 0;
  }
  std::printf("soak: FAILED: %s\n", joined(failures).c_str());
  std::fprintf(stderr, "--- the service's log (%s), last lines ---\n%s", h.logPath.c_str(),
               tailFile(h.logPath, 30).c_str());
  h.showFrontLog();
  return 1;
}

int runSoak(Harness& h) {
  const SoakRun run = soakMinutes(h);
  if (h.scraper) h.scraper->stop();
  double exitMs = 0;
  const bool cleanExit = run.died ? false : h.stopService(exitMs);
  if (h.front) {
    h.front->gracefulStop();
    h.front->waitExit(5s);
  }
  h.finish();
  return reportSoak(h, run, cleanExit, exitMs);
}

// ---- The run: relayed as fast as possible or paced, the ceiling, the stop

// The CPU counters the run's figures are the differences of.
struct CpuMarks {
  double svc = 0, front = 0, self = 0;
  MachineCpu machine;
  double loop = 0, bus = 0;
  SchedStat loopSched, busSched;
};

double svcCpu(Harness& h) {
  return h.opt.ceiling ? threadCpuSeconds(h.relay->thread()) : procCpuSeconds(h.child.pid);
}

CpuMarks takeCpuMarks(Harness& h) {
  CpuMarks c;
  c.svc = svcCpu(h);
  c.front = h.front ? h.front->cpuSeconds() : 0;
  c.self = selfCpuSeconds();
  c.machine = readMachineCpu();
  c.loop = threadCpuSeconds(h.loopT.native_handle());
  c.bus = threadCpuSeconds(h.busT.native_handle());
  c.loopSched = readSchedStat(h.loopTid);
  c.busSched = readSchedStat(h.busTid);
  return c;
}

// What a run measured: the CPU it took, where things stood when the turns
// had ended (or the stop was due), and how the service's stop went.
struct RunFigures {
  Clock::time_point t0, t1;
  bool timedOut = false, died = false;
  bool endedEarly = false;  // stopping: every turn ended before the stop was due
  double svcCpuUsed = 0, frontCpuUsed = 0, selfCpuUsed = 0, loopCpuUsed = 0, busCpuUsed = 0;
  MachineCpu machine0, machine1;
  SchedStat loopSched0, busSched0, loopSched1, busSched1;
  ProcStatus svcEnd;
  int brokenInRun = 0;
  // Where things stood when the service was told to stop.
  int endedAtStop = 0;
  std::int64_t relayedAtStop = 0, offeredAtStop = 0;
  int doneAtStop = 0;
  double svcCpuAtStop = 0;
  std::int64_t stopNs = 0;
  double stopAtSeconds = 0;
  // The stop itself.
  double exitMs = 0;
  bool cleanExit = false;
  tl::sim::NghttpxFront::Served served;
  std::uint16_t frontPort = 0;
  LogEnd logEnd;
  BusResults br;
};

// Every request at once, then the wait for every turn's end (or, stopping
// under load, for the moment of the stop).
void awaitTurns(Harness& h, RunFigures& f, bool stopRun) {
  const Options& opt = h.opt;
  const auto deadline = f.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   stopRun ? opt.stopAfterSeconds : opt.timeoutSeconds));
  auto nextProgress = f.t0 + 5s;
  for (;;) {
    h.sample();
    if (h.bus->turnsEnded() >= opt.turns) {
      f.endedEarly = stopRun;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      f.timedOut = !stopRun;
      break;
    }
    if (!opt.ceiling && waitChild(h.child, 0ms)) {
      f.died = true;
      break;
    }
    if (now >= nextProgress) {
      std::fprintf(stderr, "[%5.1f s] fragments relayed %lld, turns ended %d of %d\n",
                   std::chrono::duration<double>(now - f.t0).count(), static_cast<long long>(h.bus->relayed()),
                   h.bus->turnsEnded(), opt.turns);
      nextProgress += 5s;
    }
    h.bus->waitUntil(
        std::min<std::chrono::milliseconds>(50ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)),
        [&] { return h.bus->turnsEnded() >= opt.turns; });
  }
}

// The run, from the requests to the service's stop and the loops' end.
RunFigures measureRun(Harness& h, bool stopRun) {
  const Options& opt = h.opt;
  RunFigures f;
  const CpuMarks c0 = takeCpuMarks(h);
  f.t0 = Clock::now();
  if (h.scraper) h.scraper->start();
  h.bus->sendRequests();
  awaitTurns(h, f, stopRun);
  f.t1 = Clock::now();
  const CpuMarks c1 = takeCpuMarks(h);
  f.svcCpuUsed = c1.svc - c0.svc;
  f.frontCpuUsed = h.front ? c1.front - c0.front : 0;
  f.selfCpuUsed = c1.self - c0.self - (opt.ceiling ? f.svcCpuUsed : 0);
  f.machine0 = c0.machine;
  f.machine1 = c1.machine;
  f.loopCpuUsed = c1.loop - c0.loop;
  f.busCpuUsed = c1.bus - c0.bus;
  f.loopSched0 = c0.loopSched;
  f.busSched0 = c0.busSched;
  f.loopSched1 = c1.loopSched;
  f.busSched1 = c1.busSched;
  f.svcEnd = readStatus(h.pidText);
  f.brokenInRun = h.peers->streamsBrokenNow();  // later ones: the service stopping
  h.sample();

  f.endedAtStop = h.bus->turnsEnded();  // first: the fragments before those ends are counted
  f.relayedAtStop = h.bus->relayed();
  f.offeredAtStop = h.peers->offeredNow();
  f.doneAtStop = h.peers->streamsDoneNow();
  f.svcCpuAtStop = c0.svc + f.svcCpuUsed;
  f.stopNs = nowNs();
  f.stopAtSeconds = std::chrono::duration<double>(atNs(f.stopNs) - f.t0).count();
  if (stopRun) h.bus->markStop();
  if (h.scraper) h.scraper->stop();
  f.cleanExit = f.died ? false : h.stopService(f.exitMs);
  // With the service gone nghttpx has nothing left to finish: stopped
  // gracefully, it exits once it has logged every request.
  if (h.front) {
    h.front->gracefulStop();
    h.front->waitExit(5s);
  }
  f.served = h.front ? h.front->served() : tl::sim::NghttpxFront::Served{};
  f.frontPort = h.front ? h.front->port() : 0;
  h.finish();
  if (stopRun) f.logEnd = checkLogEnd(readFile(h.logPath), kStoppedLine);
  f.br = h.bus->results();
  addModelViolations(f.br, h.peers->model(), f.brokenInRun);
  return f;
}

// The run's rates and CPU per fragment cover the span from the first
// fragment written to the last relayed or, stopping, to SIGTERM.
struct Span {
  double seconds = 0;
  std::int64_t relayed = 0;
  double cpuSeconds = 0;  // the wall time the CPU figures cover

  std::string perFragment(double cpu) const {
    return relayed > 0 ? fmt::format("{:.2f} µs per fragment", cpu * 1e6 / static_cast<double>(relayed)) : "-";
  }
};

Span spanOf(const RunFigures& f, const ModelStats& ms, bool stopRun) {
  Span s;
  const std::int64_t endNs = stopRun ? f.stopNs : f.br.lastRelayNs;
  s.seconds = endNs > ms.firstWriteNs && ms.firstWriteNs > 0 ? static_cast<double>(endNs - ms.firstWriteNs) / 1e9 : 0;
  s.relayed = stopRun ? f.relayedAtStop : f.br.relayed;
  s.cpuSeconds = std::chrono::duration<double>(f.t1 - f.t0).count();
  return s;
}

// The turns and fragments, the latency the relay added and the pacing.
void printThroughput(Harness& h, RunFigures& f, const Span& span, bool stopRun) {
  const Options& opt = h.opt;
  const ModelStats& ms = h.peers->model();
  const BusResults& br = f.br;
  Percentiles lat = percentiles(f.br.latency);
  std::vector<std::int64_t> lateness = ms.lateness;
  Percentiles late = percentiles(lateness);
  std::printf("tradeloom-loadtest: %s\n",
              opt.ceiling ? "ceiling run (an in-process relay instead of the service)" : opt.service.c_str());
  if (stopRun) {
    line("turns", fmt::format("{} ({} ended before SIGTERM, {} in all{})", opt.turns, f.endedAtStop, br.turnsEnded,
                              f.died         ? ", the service died before the stop"
                              : f.endedEarly ? fmt::format(", every one within {:.3f} s", f.stopAtSeconds)
                                             : ""));
  } else {
    line("turns", fmt::format("{} ({} ended{})", opt.turns, br.turnsEnded,
                              f.timedOut ? fmt::format(", timed out after {:g} s", opt.timeoutSeconds)
                              : f.died   ? ", the service died"
                                         : ""));
  }
  line("fragments per turn", std::to_string(opt.fragments));
  line("mode", paceText(opt));
  line("span",
       fmt::format("{:.3f} s (first fragment written to {})", span.seconds, stopRun ? "SIGTERM" : "last relayed"));
  const double writeSpan = static_cast<double>(ms.lastWriteNs - ms.firstWriteNs) / 1e9;
  if (stopRun) {
    line("fragments offered",
         fmt::format("{} before SIGTERM = {}, {} after it (all written in {:.3f} s)", f.offeredAtStop,
                     perSecond(f.offeredAtStop, span.seconds), ms.offered - f.offeredAtStop, writeSpan));
    line("fragments relayed",
         fmt::format("{} before SIGTERM = {}, {} after it; {} never relayed", f.relayedAtStop,
                     perSecond(f.relayedAtStop, span.seconds), br.relayed - f.relayedAtStop, br.unrelayed));
  } else {
    line("fragments offered", fmt::format("{} = {} (written in {:.3f} s: {})", ms.offered,
                                          perSecond(ms.offered, span.seconds), writeSpan,
                                          perSecond(ms.offered, writeSpan)));
    line("fragments relayed", fmt::format("{} = {}", br.relayed, perSecond(br.relayed, span.seconds)));
  }
  if (lat.any) {
    line("added latency", fmt::format("p50 {}, p99 {}, max {}", ms3(lat.p50), ms3(lat.p99), ms3(lat.max)));
  }
  if (late.any) {
    line("pacing lateness", fmt::format("p50 {}, p99 {}, max {} (write time minus due time)", ms3(late.p50),
                                        ms3(late.p99), ms3(late.max)));
  }
  if (h.scraper) {
    Scraper::Stats ss = h.scraper->stats();
    Percentiles sl = percentiles(ss.latencyNs);
    line("admin scrapes",
         fmt::format("{} of /metrics ({} failed), {:.1f} kB each, answered in p50 {}, max {}", ss.scrapes, ss.failures,
                     ss.scrapes ? static_cast<double>(ss.bytes) / ss.scrapes / 1e3 : 0.0, ms3(sl.p50), ms3(sl.max)));
  }
  line("writes to a full socket", fmt::format("{} of {}", ms.queuedWrites, ms.writes));
}

// The CPU the service (or the relay), nghttpx, the load program and the
// machine spent over the run.
void printCpu(const Harness& h, const RunFigures& f, const Span& span) {
  const Options& opt = h.opt;
  const double cpuSpan = span.cpuSeconds;
  const char* svcName = opt.ceiling ? "relay CPU" : "service CPU";
  line(svcName, fmt::format("{:.2f} s = {} ({:.0f}% of a core over {:.2f} s)", f.svcCpuUsed,
                            span.perFragment(f.svcCpuUsed), 100 * f.svcCpuUsed / cpuSpan, cpuSpan));
  if (opt.modelTls != ModelTls::None) {
    line("nghttpx CPU", fmt::format("{:.2f} s = {} ({:.0f}% of a core over {:.2f} s; {} worker thread{})",
                                    f.frontCpuUsed, span.perFragment(f.frontCpuUsed), 100 * f.frontCpuUsed / cpuSpan,
                                    cpuSpan, h.frontOptions.workers, h.frontOptions.workers == 1 ? "" : "s"));
  }
  line("load program CPU",
       fmt::format("{:.2f} s = {} ({:.0f}% of a core): peer loop {:.2f} s, bus reader {:.2f} s", f.selfCpuUsed,
                   span.perFragment(f.selfCpuUsed), 100 * f.selfCpuUsed / cpuSpan, f.loopCpuUsed, f.busCpuUsed));
  line("run queue waits", fmt::format("peer loop {:.3f} s, bus reader {:.3f} s (runnable, waiting for a CPU)",
                                      f.loopSched1.waiting - f.loopSched0.waiting,
                                      f.busSched1.waiting - f.busSched0.waiting));
  if (const double total = f.machine1.total - f.machine0.total; total > 0) {
    line("machine CPU",
         fmt::format("{:.0f}% of {} cores busy over the run (every process), softirq {:.0f}% (charged to none)",
                     100 * f.machine1.cpus * (f.machine1.busy - f.machine0.busy) / total, f.machine1.cpus,
                     100 * f.machine1.cpus * (f.machine1.softirq - f.machine0.softirq) / total));
  }
}

// The memory and threads of the service (or the relay) and of the load
// program, their priorities, and how the service ended.
void printProcesses(const Harness& h, const RunFigures& f, bool stopRun) {
  const Options& opt = h.opt;
  if (opt.ceiling) {
    line("memory", fmt::format("peak RSS {}, RSS at end {} (the load program and relay together)",
                               mb(f.svcEnd.hwmKb), mb(f.svcEnd.rssKb)));
    line("relay threads", "1");
  } else {
    const char* at = stopRun ? "at SIGTERM" : "at end";
    line("service memory", fmt::format("peak RSS {}, RSS {} {}", mb(f.svcEnd.hwmKb), at, mb(f.svcEnd.rssKb)));
    line("service threads",
         fmt::format("max {} (sampled every 50 ms), {} {}", h.svcThreadsMax, f.svcEnd.threads, at));
  }
  line("load program threads", fmt::format("{} {}", h.selfThreadsMax, h.selfThreadsText()));
  const char* other = opt.ceiling ? "relay" : "service";
  line("priority", h.realtime == 2
                       ? fmt::format("peer loop and bus reader real-time (SCHED_FIFO 1), the {} at nice 0", other)
                   : h.raised + h.realtime == 2
                       ? fmt::format("peer loop and bus reader at nice {}{}, the {} at 0", kNice,
                                     opt.pace != Pace::Fast ? " (real-time refused)" : "", other)
                       : std::string("unchanged (refused): all threads alike"));
  if (opt.ceiling) {
    line("relay stop", fmt::format("{:.1f} ms", f.exitMs));
  } else if (f.died) {
    line("service exit", fmt::format("died during the run: {}", describeStatus(h.child.status)));
  } else if (!stopRun) {
    line("service exit", exitText(h.child, f.cleanExit, f.exitMs));
  }
}

// The model streams and connections, nghttpx's share, the requests and
// the bus's frames.
void printTraffic(const Harness& h, const RunFigures& f, bool stopRun, int cutByStop) {
  const Options& opt = h.opt;
  const ModelStats& ms = h.peers->model();
  const RestStats& rs = h.peers->rest();
  const BusResults& br = f.br;
  if (ms.requests > 0) {
    line("model streams",
         fmt::format("{} requests arrived over {:.3f} s; at most {} streams at once; {} sent to the end{}", ms.requests,
                     static_cast<double>(ms.lastRequestNs - ms.firstRequestNs) / 1e9, ms.maxLiveStreams, ms.streamsDone,
                     stopRun ? fmt::format(", {} cut off by the stop", cutByStop) : ""));
    if (br.requestsSentNs > 0) {
      // From the agent requests leaving the bus (all in one write) to each
      // model request's arrival: what starting a turn costs under a burst.
      std::vector<std::int64_t> wait;
      for (std::int64_t at : ms.requestNs) wait.push_back(at - br.requestsSentNs);
      Percentiles w = percentiles(wait);
      line("request to model call", fmt::format("p50 {}, p99 {}, max {}", ms3(w.p50), ms3(w.p99), ms3(w.max)));
    }
  }
  if (opt.modelTls != ModelTls::None) {
    const bool h2 = opt.modelTls == ModelTls::H2;
    line("model front",
         fmt::format(
             "nghttpx on port {}, TLS, ALPN {}: {} requests (h2 {}, http/1.1 {}) on {} client connections "
             "(its access log)",
             f.frontPort,
             h2 ? fmt::format("h2,http/1.1 ({} streams per HTTP/2 connection)", h.frontOptions.maxConcurrentStreams)
                : std::string("http/1.1"),
             f.served.requests, f.served.h2Requests, f.served.h1Requests, f.served.connections));
  }
  const char* who = opt.ceiling ? "relay" : "service";
  const ConnectionCounter& conns = *h.modelConns;
  const std::string counted =
      !conns.ok() ? std::string("not counted (the kernel's socket list could not be read)")
                  : fmt::format("peak {} at once, {} seen (counted every {} ms, {:.2f} s of CPU)", conns.peak(),
                                conns.seen(), kCountEvery.count(), conns.cpuSeconds());
  if (opt.modelTls != ModelTls::None) {
    line("model connections",
         fmt::format("{} to nghttpx: {}, {} carried requests; nghttpx to the model: {} accepted, at most {} open", who,
                     counted, f.served.connections, ms.connections, ms.maxOpenConnections));
  } else {
    line("model connections", fmt::format("{} to the model: {}; the model accepted {}, at most {} open", who, counted,
                                          ms.connections, ms.maxOpenConnections));
  }
  line("requests",
       fmt::format("REST: providers {}, tools {}, touch {}, messages {}, other {}; bus upgrades {}; model {}",
                   rs.providers, rs.tools, rs.touches, rs.messages, rs.other, rs.upgrades, ms.requests));
  line("bus", fmt::format("{} connection(s), {} frames ({:.1f} MB): {} text_delta, {} end, {} error{}, {} other",
                          br.connections, br.frames, static_cast<double>(br.bytes) / 1e6, br.deltaFrames, br.ends,
                          br.errors, stopRun ? fmt::format(" ({} after SIGTERM)", br.errorsAfterStop) : "", br.other));
  line("open-file limit", std::to_string(h.nofile));
}

// Everything a run reports, whatever its mode; the stop's own lines follow
// it (printStop).
void printRun(Harness& h, RunFigures& f, bool stopRun) {
  const ModelStats& ms = h.peers->model();
  const Span span = spanOf(f, ms, stopRun);
  printThroughput(h, f, span, stopRun);
  printCpu(h, f, span);
  printProcesses(h, f, stopRun);
  // Streams not sent to the end and not cut off before the stop.
  const int cutByStop = stopRun && !f.died ? ms.requests - ms.streamsDone - f.brokenInRun : 0;
  printTraffic(h, f, stopRun, cutByStop);
  const std::int64_t nv = f.br.violationCount();
  if (nv == 0) {
    line("checks", stopRun ? "ok: every fragment that arrived came once, in order, on its own thread; at most one "
                             "end or error change per turn, no fragment after it"
                           : "ok: every fragment once, in order, on its own thread; one end per turn");
  } else {
    line("checks", fmt::format("{} VIOLATIONS", nv));
    printViolations(f.br.violations);
  }
}

// How the stop went: what came after SIGTERM, how the service exited and
// how every turn ended.
void printStopLines(const Harness& h, const RunFigures& f, int cutByStop) {
  const Options& opt = h.opt;
  const ModelStats& ms = h.peers->model();
  const BusResults& br = f.br;
  std::printf("stop: SIGTERM %.3f s after the requests; by then %lld fragments relayed, %d of %d turns ended\n",
              f.stopAtSeconds, static_cast<long long>(f.relayedAtStop), f.endedAtStop, opt.turns);
  std::printf(
      "stop: after SIGTERM the bus got %lld fragments, %d ends, %lld error changes; the model wrote %lld "
      "fragments and sent %d streams to the end, %d were cut off\n",
      static_cast<long long>(br.relayed - f.relayedAtStop), br.turnsEnded - f.endedAtStop,
      static_cast<long long>(br.errorsAfterStop), static_cast<long long>(ms.offered - f.offeredAtStop),
      ms.streamsDone - f.doneAtStop, cutByStop);
  if (h.child.exited && h.child.cpuSeconds >= 0) {
    std::printf("stop: the service used %.2f s of CPU from SIGTERM to its exit; its peak RSS %s\n",
                std::max(0.0, h.child.cpuSeconds - f.svcCpuAtStop), mb(h.child.maxRssKb).c_str());
  }
  if (f.cleanExit) {
    std::printf("stop: %s, %.0f ms after SIGTERM\n", describeStatus(h.child.status).c_str(), f.exitMs);
  } else {
    std::printf("stop: no exit within 30 s of SIGTERM; killed (%s)\n", describeStatus(h.child.status).c_str());
  }
  // How every turn ended: its end, the stopping error, another error,
  // or nothing at all.
  std::printf(
      "stop: turns: %d ended with their end (%d of them after SIGTERM), %d with the error \"%s\", %d with "
      "another error, %d with neither (stranded)\n",
      br.turnsEnded, br.endsAfterStop, br.turnsStopping, std::string(kStoppingError).c_str(), br.turnsOtherError,
      br.turnsStranded);
  for (const auto& [text, turns] : br.otherErrors) {
    std::printf("stop:   another error: %s (%d turn%s)\n", quoted(text).c_str(), turns, turns == 1 ? "" : "s");
  }
  if (br.errorsAfterStop > 0) {
    std::printf("stop: the last error change came %.0f ms after SIGTERM\n",
                static_cast<double>(br.lastErrorNs - f.stopNs) / 1e6);
  } else {
    std::printf("stop: no error change after SIGTERM\n");
  }
  if (opt.graceMs >= 0) {
    std::printf(
        "stop: a grace of %lld ms: %d turns ended with their end during it, %d got an error change within it; "
        "%d requests that came during it were turned away as restarting\n",
        static_cast<long long>(opt.graceMs), br.endsAfterStop, br.errorsInGrace, br.turnsTurnedAway);
  }
}

// Why the stop failed, when it did (nothing: it passed).
std::vector<std::string> stopFailures(const Harness& h, const RunFigures& f) {
  const Options& opt = h.opt;
  const BusResults& br = f.br;
  const bool grace = opt.graceMs >= 0;
  const double exitLimitMs = 1000.0 + static_cast<double>(std::max<std::int64_t>(opt.graceMs, 0));
  std::vector<std::string> failures;
  if (f.died) failures.push_back("the service died before the stop");
  if (f.endedEarly) {
    failures.push_back(fmt::format("every turn ended within {:.3f} s, before the stop at {:g} s: the stop did "
                                   "not come mid-stream",
                                   f.stopAtSeconds, opt.stopAfterSeconds));
  } else if (!f.died && f.relayedAtStop == 0) {
    failures.push_back("no fragment was relayed before SIGTERM: the stop did not come mid-stream");
  }
  if (!f.died) {
    if (!f.cleanExit) {
      failures.push_back("no exit within 30 s of SIGTERM");
    } else {
      if (shellStatus(h.child.status) != 0) failures.push_back(describeStatus(h.child.status));
      if (f.exitMs > exitLimitMs) failures.push_back(fmt::format("the exit came {:.0f} ms after SIGTERM", f.exitMs));
    }
    if (br.turnsStranded > 0) {
      failures.push_back(fmt::format("{} turn{} got neither their end nor an error change", br.turnsStranded,
                                     br.turnsStranded == 1 ? "" : "s"));
    }
    if (grace && br.errorsInGrace > 0) {
      failures.push_back(fmt::format("{} turn{} got an error change within the grace", br.errorsInGrace,
                                     br.errorsInGrace == 1 ? "" : "s"));
    }
    if (grace && br.turnsOtherError > 0) {
      failures.push_back(fmt::format("{} turn{} ended with an error other than {}", br.turnsOtherError,
                                     br.turnsOtherError == 1 ? "" : "s", quoted(kStoppingError)));
    }
  }
  if (!f.logEnd.ok) failures.push_back(f.logEnd.text);
  if (const std::int64_t nv = br.violationCount(); nv > 0) failures.push_back(fmt::format("{} violations", nv));
  return failures;
}

void printLogPaths(const Harness& h) {
  if (!h.logPath.empty()) std::printf("service log            %s\n", h.logPath.c_str());
  if (!h.frontLog.empty()) std::printf("nghttpx log            %s\n", h.frontLog.c_str());
}

// The exit status of a run, with the logs' last lines when it failed.
int verdict(const Harness& h, bool ok) {
  if (!ok && !h.logPath.empty()) {
    std::fprintf(stderr, "--- the service's log (%s), last lines ---\n%s", h.logPath.c_str(),
                 tailFile(h.logPath, 30).c_str());
  }
  if (!ok) h.showFrontLog();
  return ok ? 0 : 1;
}

// As fast as possible or paced: every turn to its end, then the service is
// stopped; it passes when every turn ended, nothing broke a rule and the
// service stopped cleanly.
int runRelay(Harness& h) {
  RunFigures f = measureRun(h, false);
  printRun(h, f, false);
  printLogPaths(h);
  return verdict(h, !f.timedOut && !f.died && f.br.violationCount() == 0 && f.br.turnsEnded == h.opt.turns &&
                        f.cleanExit && shellStatus(h.child.status) == 0);
}

// The ceiling: the same run with the in-process relay as the service.
int runCeiling(Harness& h) {
  RunFigures f = measureRun(h, false);
  printRun(h, f, false);
  printLogPaths(h);
  return verdict(h, !f.timedOut && !f.died && f.br.violationCount() == 0 && f.br.turnsEnded == h.opt.turns);
}

// Stopping under load, with or without a drain.
int runStop(Harness& h) {
  RunFigures f = measureRun(h, true);
  printRun(h, f, true);
  if (f.died) {
    std::printf("stop: no SIGTERM sent: the service died %.3f s after the requests: %s\n", f.stopAtSeconds,
                describeStatus(h.child.status).c_str());
  } else {
    const ModelStats& ms = h.peers->model();
    printStopLines(h, f, ms.requests - ms.streamsDone - f.brokenInRun);
  }
  std::printf("stop: %s\n", f.logEnd.text.c_str());
  const std::vector<std::string> failures = stopFailures(h, f);
  printLogPaths(h);
  if (!failures.empty()) std::fprintf(stderr, "tradeloom-loadtest: the stop failed: %s\n", joined(failures).c_str());
  return verdict(h, failures.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string err;
  if (!parseArgs(argc, argv, opt, err)) {
    if (!err.empty()) std::fprintf(stderr, "tradeloom-loadtest: %s\n", err.c_str());
    std::fputs(kUsage, err.empty() ? stdout : stderr);
    return err.empty() ? 0 : 2;
  }
  const std::uint64_t nofile = raiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  Harness h(opt, nofile);
  if (!h.start()) return 1;
  if (opt.idleSeconds >= 0) return runIdle(h);
  if (opt.soak()) return runSoak(h);
  if (opt.stopAfterSeconds > 0) return runStop(h);
  if (opt.ceiling) return runCeiling(h);
  return runRelay(h);
}
