// tradeloom-sim: a simulated Tradeloom platform with a scripted model, on
// one loopback port, for trying the service without a platform or a model
// key. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "sim/sim_platform.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tradeloom-sim [--port N] [--word-delay-ms N] [--quiet]\n"
    "\n"
    "A simulated Tradeloom platform on 127.0.0.1:N (default 8080; 0 picks a free port):\n"
    "  the bus         ws://127.0.0.1:N/ws\n"
    "  the REST API    http://127.0.0.1:N/\n"
    "  a model         http://127.0.0.1:N/v1/  (OPENAI_BASE_URL; a scripted agent, any key)\n"
    "\n"
    "  --port N           the port to listen on\n"
    "  --word-delay-ms N  pause between the streamed words of a model answer (default 30)\n"
    "  --quiet            no log line per request, connection and subscription\n";

// The whole text must be a number: "80x" stops early and an empty text gives an error. from_chars
// reads "-1", so the range test is what refuses it. out may be written even when the result is
// false.
bool parseNumber(std::string_view text, long max, long& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tl;
  sim::SimPlatform::Options opt;
  opt.port = 8080;
  opt.wordDelay = std::chrono::milliseconds(30);
  opt.log = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    long n = 0;
    if (a == "-h" || a == "--help") {
      // fputs needs a terminating NUL; data() has one because kUsage views a whole string literal.
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--quiet") {
      opt.log = false;
    } else if (a == "--port" && i + 1 < argc && parseNumber(argv[i + 1], 65535, n)) {
      // The limit of 65535 makes this cast lossless.
      opt.port = static_cast<std::uint16_t>(n);
      ++i;
    } else if (a == "--word-delay-ms" && i + 1 < argc && parseNumber(argv[i + 1], 60000, n)) {
      opt.wordDelay = std::chrono::milliseconds(n);
      ++i;
    } else {
      // Also reached when an option lacks its value or has a bad one; the message then names the
      // option, not the value.
      std::fprintf(stderr, "tradeloom-sim: bad argument \"%s\"\n%s", argv[i], kUsage.data());
      return 2;
    }
  }

  // SIGINT and SIGTERM are blocked in every thread and taken here.
  sigset_t set;
  // Must come before the platform is made: new threads inherit the mask. A thread with these
  // signals unblocked could take one, and its default action would end the process without a stop.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  sim::SimPlatform platform(opt);
  if (platform.error()) {
    logf("tradeloom-sim: {}", *platform.error());
    return 1;
  }
  logf("tradeloom-sim: listening on 127.0.0.1:{} \u2014 bus {}, REST {}, model {}", platform.port(), platform.wsUrl(),
       platform.httpUrl(), platform.modelUrl());
  int sig = 0;
  // A signal that came during start-up has stayed pending and is taken here at once. The loop
  // repeats only when sigwait fails.
  while (sigwait(&set, &sig) != 0) {
  }
  logf("tradeloom-sim: stopping on signal {}", sig);
  // Stopped by hand rather than left to the destructor, so that the last log line is true when
  // written.
  platform.stop();
  logf("tradeloom-sim: stopped");
  return 0;
}
