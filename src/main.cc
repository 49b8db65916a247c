// tradeloom-openai: the agent service beside the Tradeloom platform.
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline.h"
#include "config.h"
#include "log.h"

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
  return 0;
}
