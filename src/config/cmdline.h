// The command line: -config (or --config), with its value after "=" or as
// the next argument, and -version; parsing stops at the first non-option.
#pragma once

#include <string>
#include <vector>

namespace tl::config {

struct CommandLine {
  enum class Outcome { Run, Help, Version, Bad };
  Outcome outcome = Outcome::Run;
  std::string configPath = "services/openai/config.yml";
  std::string error;  // for Bad: "flag provided but not defined: -x"
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text for the program name (argv[0]).
std::string usageText(const std::string& program);

}  // namespace tl::config
