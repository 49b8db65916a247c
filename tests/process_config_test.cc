// The executable as a process: exit statuses, usage text, the start line.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tl {
namespace {

using testing::EnvVar;
using testing::runProcess;
using testing::TempDir;

const std::string kBin = TL_OPENAI_BIN;
// The tests compare this text byte for byte, tabs and line ends included, so a change to an
// option's help must be made here too.
const std::string kUsage =
    "  -config string\n    \tpath to openai config YAML (default \"services/openai/config.yml\")\n"
    "  -version\n    \tprint the version and those of the libraries, then exit\n";

TEST(Process, HelpAndBadCommandLines) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    auto r = runProcess({kBin, flag});
    // Help that was asked for ends with 0 and a bad command line with 2, though both print the
    // usage on standard error.
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "Usage of " + kBin + ":\n" + kUsage) << flag;
  }
  auto bad = runProcess({kBin, "-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\nUsage of " + kBin + ":\n" + kUsage);
  auto missing = runProcess({kBin, "--config"});
  EXPECT_EQ(missing.status, 2);
  // The option was given with two dashes but is reported with one: both spellings name the same
  // option.
  EXPECT_TRUE(missing.err.starts_with("flag needs an argument: -config\nUsage of ")) << missing.err;
}

TEST(Process, VersionNamesTheProgramAndItsLibraries) {
  auto r = runProcess({kBin, "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t nl = r.out.find('\n', at);
    // A last line without a line feed is taken up to the end of the text, and at then passes the
    // size and ends the loop.
    if (nl == std::string::npos) nl = r.out.size();
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Five is the program's own line plus one for each of the four libraries checked below.
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("tradeloom-openai ")) << r.out;
  // One line per library, its run-time version where it tells it.
  for (std::string lib : {"Boost 1.", "libnghttp2 ", "OpenSSL ", "libyaml "}) {
    bool found = false;
    for (const auto& l : lines) found = found || l.starts_with(lib);
    EXPECT_TRUE(found) << lib << " in\n" << r.out;
  }
}

TEST(Process, StartsWithItsNameThenNeedsThePlatform) {
  TempDir dir;
  // No services/openai/config.yml here: the defaults, so the platform is looked for on port 8080.
  auto r = runProcess({kBin}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The three escaped bytes are the UTF-8 form of a long dash.
  EXPECT_NE(r.err.find(" openai: starting \xe2\x80\x94 name=openai\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" openai: fetch default system prompt: Get \"http://127.0.0.1:8080/admin/agent-providers\": "),
            std::string::npos)
      << r.err;

  std::string cfg = dir.file("c.yml", "name: research\ntradeloom_ws_url: ws://127.0.0.1:1/ws\n");
  // This run joins the option to its value with "=", the next one passes the value as a separate
  // argument; both forms must work.
  r = runProcess({kBin, "-config=" + cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("openai: starting \xe2\x80\x94 name=research\n"), std::string::npos) << r.err;

  std::string bad = dir.file("bad.yml", "reconnect_max_ms: ${NO_SUCH_VARIABLE_X}\n");
  r = runProcess({kBin, "-config", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" openai: config: config line 1: environment variable NO_SUCH_VARIABLE_X is not set (or "
                       "empty) and ${NO_SUCH_VARIABLE_X} has no :-default\n"),
            std::string::npos)
      << r.err;
  // The configuration is read before the start line is logged, so a refused one leaves no such
  // line.
  EXPECT_EQ(r.err.find("starting"), std::string::npos);
}

// A trust store that cannot be read stops the start, whatever is dialled
// (here nothing over TLS at all).
TEST(Process, AnUnreadableTrustStoreEndsTheStart) {
  TempDir dir;
  std::string cfg = dir.file("c.yml", "tradeloom_ws_url: ws://127.0.0.1:1/ws\n");
  const std::pair<std::string, std::string> cases[] = {
      {"SSL_CERT_FILE", dir.path().string() + "/missing.pem"},
      {"SSL_CERT_DIR", dir.path().string() + "/missing"},
  };
  for (const auto& [variable, path] : cases) {
    EnvVar set(variable, path);
    // The other variable is removed for the child, so a value inherited from the developer's
    // environment cannot decide the result.
    EnvVar other(variable == "SSL_CERT_FILE" ? "SSL_CERT_DIR" : "SSL_CERT_FILE", std::nullopt);
    auto r = runProcess({kBin, "-config", cfg});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" openai: " + variable + " " + path + ": no such file or directory\n"), std::string::npos)
        << r.err;
    // The stop comes before the first platform request. Otherwise the refused connection would
    // also give status 1 and hide the cause.
    EXPECT_EQ(r.err.find("fetch default system prompt"), std::string::npos) << r.err;
  }
}

// A name read from a file that holds the environment (procfs files are
// regular files) is refused before it is ever logged.
TEST(Process, ANameThatIsNoTopicTokenEndsTheStart) {
  TempDir dir;
  // The child inherits this variable, so its own environ file holds the key. The entries there are
  // separated by zero bytes, which are control characters and make the name invalid.
  EnvVar key("OPENAI_API_KEY", "sk-never-logged-7f3a");
  std::string cfg = dir.file("c.yml", "name: ${file:/proc/self/environ}\n");
  auto r = runProcess({kBin, "-config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" openai: config: name must be one topic token: not empty, and no \".\", \"*\", \">\", "
                       "white space or control character\n"),
            std::string::npos)
      << r.err;
  // The message must state the rule without quoting the refused value, since that value contains
  // the key.
  EXPECT_EQ(r.err.find("sk-never-logged-7f3a"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("starting"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tl
