#include "config/cmdline.h"

#include <fmt/format.h>

namespace tl {

std::string usageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to openai config YAML (default \"services/openai/config.yml\")\n",
      program);
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends parsing ("-" alone too)
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::Bad;
      cl.error = fmt::format("bad flag syntax: {}", a);
      return cl;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    if (name != "config") {
      cl.outcome = CommandLine::Outcome::Bad;
      cl.error = fmt::format("flag provided but not defined: -{}", name);
      return cl;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        cl.outcome = CommandLine::Outcome::Bad;
        cl.error = "flag needs an argument: -config";
        return cl;
      }
      value = args[++i];
    }
    cl.configPath = value;
  }
  return cl;
}

}  // namespace tl
