/*
 * Turns the program's arguments into a CommandLine and supplies the usage text. The parser goes
 * from left to right and returns at once on help or on an error, so what follows is not looked at.
 * A repeated option overrides the earlier one.
 */
#include "config/cmdline.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tl::config {

// The default path is spelled out here and again in CommandLine::configPath; the two must change
// together.
std::string usageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to openai config YAML (default \"services/openai/config.yml\")\n"
      "  -version\n"
      "    \tprint the version and those of the libraries, then exit\n",
      program);
}

namespace {

// A boolean option's value, as the flag package of Go spells them.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  // Anything else is an error for the caller to report, the empty value of "-version=" included.
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool version = false;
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
    // Only the first "=" splits, so "-config=a=b" gives the path "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    if (name == "version") {
      // A bare -version does not take the next argument: in "-version false" the option is on and
      // "false" ends parsing.
      std::optional<bool> on = hasValue ? parseBool(value) : true;
      if (!on) {
        cl.outcome = CommandLine::Outcome::Bad;
        cl.error = fmt::format("invalid boolean value \"{}\" for -version: parse error", value);
        return cl;
      }
      version = *on;
      continue;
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
      // The next argument is taken whatever it looks like: "-config -version" sets the path to
      // "-version".
      value = args[++i];
    }
    cl.configPath = value;
  }
  // Set only after the loop, so a later error or -help wins and a later "-version=false" takes it
  // back.
  if (version) cl.outcome = CommandLine::Outcome::Version;
  return cl;
}

}  // namespace tl::config
