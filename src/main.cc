// tradeloom-openai: the agent service beside the Tradeloom platform.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmdline.h"
#include "config.h"
#include "context.h"
#include "log.h"
#include "service.h"

namespace {

// Ends the process at once. Turn threads may still be running: nothing is
// flushed or awaited, and no static object is destroyed under them.
[[noreturn]] void quit(int status) { ::_exit(status); }

// SIGINT and SIGTERM only end the service context: they are blocked in
// every thread and taken by one thread that waits for them. The first ends
// the context; later ones change nothing.
tl::Ctx serviceContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tl::Ctx ctx = tl::Context::withCancel(tl::Context::background());
  std::thread([set, ctx] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx->cancel();
    }
  }).detach();
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tl;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "tradeloom-openai";
  CommandLine cl = parseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::fputs(usageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Bad) {
    std::fputs((cl.error + "\n" + usageText(program)).c_str(), stderr);
    return 2;
  }

  auto cfg = loadConfig(cl.configPath);
  if (!cfg) {
    logf("openai: config: {}", cfg.error());
    return 1;
  }
  logf("openai: starting \u2014 name={}", cfg->Name);

  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not a signal
  Ctx ctx = serviceContext();

  auto svc = service::newService(ctx, *cfg);
  if (!svc) {
    logf("openai: {}", svc.error());
    quit(1);
  }
  (void)(*svc)->run(ctx);
  logf("openai: stopped");
  quit(0);
}
