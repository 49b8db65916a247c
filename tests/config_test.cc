/*
 * Exercises configuration loading from its parts up to the whole: reference expansion on bare
 * strings and on hand-built trees, YAML tag resolution and parsing, then complete loads, and last
 * the command line. Most tests run a table of inputs against exact results or exact error texts,
 * so rewording a message breaks them. The load tests write YAML into a temporary directory and
 * pass its path to loadConfig, which parses, expands references in the tree and only then converts
 * values to fields. The process environment and working directory are shared inputs, so tests pin
 * them with scoped objects declared before the call that depends on them.
 */
#include <gtest/gtest.h>

#include "config/cmdline.h"
#include "config/config.h"
#include "config/references.h"
#include "config/yaml_tree.h"
#include "test_util.h"

namespace tl {
namespace {

using testing::EnvVar;
using testing::LogCapture;
using testing::TempDir;

// Pins the three states a variable can have: set, set but empty, and not set. The table below
// expects the last two to behave alike, both for a bare reference and for one with a default.
class ExpandTest : public ::testing::Test {
 protected:
  EnvVar home_{"HOME", "/root"};
  EnvVar empty_{"EMPTY", ""};
  EnvVar unset_{"UNSET", std::nullopt};
};

// Runs each input through expandReferences alone, with no YAML around it, so the error texts here
// lack the "config line N: " prefix that the load tests see.
TEST_F(ExpandTest, WorkedExamples) {
  struct Case {
    std::string in;
    std::string want;  // the value, or "ERR: " and the error text
  };
  // Two rules explain the less obvious rows. A reference ends at the first closing brace, so in
  // ${UNSET:-${HOME}} the default is "${HOME" and the last brace is plain text after it; the
  // joined result "${HOME}" is not expanded again. The default starts after the first ":-", so
  // "a:-b" survives whole. A doubled $ is consumed as a pair, which leaves the {HOME} behind it as
  // ordinary text.
  const Case cases[] = {
      {"price in $", "price in $"},
      {"a$$b", "a$b"},
      {"$${HOME}", "${HOME}"},
      {"$HOME", "$HOME"},
      {"${HOME}/x", "/root/x"},
      {"${EMPTY:-fallback}", "fallback"},
      {"${UNSET:-}", ""},
      {"${UNSET:-a:-b}", "a:-b"},
      {"${UNSET:-${HOME}}", "${HOME}"},
      {"${UNSET:-with spaces }", "with spaces "},
      {"end $", "end $"},
      {"${UNSET}", "ERR: environment variable UNSET is not set (or empty) and ${UNSET} has no :-default"},
      {"${EMPTY}", "ERR: environment variable EMPTY is not set (or empty) and ${EMPTY} has no :-default"},
      {"${1A}", "ERR: invalid reference ${1A} (write $$ for a literal $)"},
      {"${A-b}", "ERR: invalid reference ${A-b} (write $$ for a literal $)"},
      {"${A:b}", "ERR: invalid reference ${A:b} (write $$ for a literal $)"},
      {"${}", "ERR: invalid reference ${} (write $$ for a literal $)"},
      {"${:-x}", "ERR: invalid reference ${:-x} (write $$ for a literal $)"},
      {"${MY VAR}", "ERR: invalid reference ${MY VAR} (write $$ for a literal $)"},
      {"${file:}", "ERR: ${file:} needs a path"},
      {"${HOME", "ERR: unterminated ${ in \"${HOME\" (write $$ for a literal $)"},
      {"${file:/nonexistent/x}", "ERR: ${file:/nonexistent/x}: open /nonexistent/x: no such file or directory"},
      // Only regular files, and at most 1 MiB of one.
      {"${file:/dev/zero}", "ERR: ${file:/dev/zero}: open /dev/zero: not a regular file"},
      {"${file:/tmp}", "ERR: ${file:/tmp}: open /tmp: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = config::expandReferences(c.in);
    // Folds success and failure into one string, so that a single column of the table can state
    // either outcome.
    std::string got = r ? *r : "ERR: " + r.error().text();
    EXPECT_EQ(got, c.want) << c.in;
  }
  testing::TempDir dir;
  // The two files sit on either side of the limit: exactly kMaxFileReference bytes must be
  // accepted, and one byte more refused. Neither ends in a line break, so nothing is trimmed and
  // the expanded size equals the file size.
  std::string limit = dir.file("limit", std::string(config::kMaxFileReference, 'k'));
  std::string over = dir.file("over", std::string(config::kMaxFileReference + 1, 'k'));
  EXPECT_EQ(config::expandReferences("${file:" + limit + "}")->size(), config::kMaxFileReference);
  EXPECT_EQ(config::expandReferences("${file:" + over + "}").error().text(),
            "${file:" + over + "}: read " + over + ": larger than 1048576 bytes");
  // "x$$" names no variable but still counts, because expansion would turn it into "x$". An
  // unterminated "${" counts too, so that it can reach expansion and be reported. A $ followed by
  // anything else is left alone.
  EXPECT_TRUE(config::hasReference("x$$"));
  EXPECT_TRUE(config::hasReference("${"));
  EXPECT_FALSE(config::hasReference("$HOME and $ {x}"));
}

TEST(ExpandNode, NestingIsBounded) {
  // The parser builds no deeper tree; one built otherwise is refused rather
  // than walked off the stack.
  EnvVar unset("UNSET", std::nullopt);
  // The two depths straddle the bound: 1000 nested sequences expand, and 1001 are refused. Neither
  // the document node nor the scalar leaf counts towards the depth.
  for (int depth : {1000, 1001}) {
    config::yaml::Node doc;
    doc.kind = config::yaml::Kind::Document;
    config::yaml::Node* at = &doc;
    // Builds a chain in which each sequence is the only child of the one before. Each node's line
    // is its own depth, so the line in the error message shows which level was refused.
    for (int i = 1; i <= depth; ++i) {
      auto n = std::make_shared<config::yaml::Node>();
      n->kind = config::yaml::Kind::Sequence;
      n->line = i;
      // The parent takes shared ownership before the raw pointer moves on. Swapping these two
      // steps would push the node into its own children and detach it from the chain.
      at->children.push_back(n);
      at = n.get();
    }
    // The test keeps its own pointer to the leaf because expandNode rewrites the tree in place;
    // the expanded text is read back through this pointer afterwards.
    auto leaf = std::make_shared<config::yaml::Node>();
    leaf->value = "${UNSET:-v}";
    leaf->tag = "!!str";
    at->children.push_back(leaf);
    auto r = config::expandNode(doc);
    EXPECT_EQ(r ? "expanded to " + leaf->value : r.error().text(),
              depth == 1000 ? "expanded to v" : "config line 1001: exceeded max depth");
  }
}

// Tags are decided from the text alone. The result matters later: the load tests accept a plain
// value as a number or boolean only when its text has the matching form.
TEST(YamlTags, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string text, tag;
  };
  // The near misses are the rows to keep: "yes", "0b1" and "1_000" are texts here, although other
  // YAML dialects read them as a boolean or as numbers. "${X}" is a text before expansion, so a
  // plain reference needs its tag worked out again once its value is known.
  const Case cases[] = {
      {"", "!!null"},       {"~", "!!null"},     {"null", "!!null"},   {"NULL", "!!null"},  {"true", "!!bool"},
      {"False", "!!bool"},  {"yes", "!!str"},    {"42", "!!int"},      {"-7", "!!int"},     {"+7", "!!int"},
      {"0x1F", "!!int"},    {"0o17", "!!int"},   {"0b1", "!!str"},     {"1.5", "!!float"},  {"-1e3", "!!float"},
      {".5", "!!float"},    {"1.", "!!float"},   {".inf", "!!float"},  {"-.Inf", "!!float"}, {".nan", "!!float"},
      {"1_000", "!!str"},   {"abc", "!!str"},    {"${X}", "!!str"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::yaml::resolveTag(c.text), c.tag) << c.text;
}

TEST(YamlTree, NodesCarryTagStyleAndLine) {
  auto doc = config::yaml::parseFirstDocument("a: 1\nb: 'q'\nc: &x \"${V}\"\nd: *x\ne: !!str 5\nf: |\n  lit\n");
  ASSERT_TRUE(doc) << doc.error().text();
  // A mapping stores keys and values alternately in one children list. Six pairs give 12 children,
  // and the value of pair n, counted from zero, is at index 2n + 1; the value of "c" is therefore
  // children[5].
  const auto& m = *(*doc)->children[0];
  ASSERT_EQ(m.kind, config::yaml::Kind::Mapping);
  ASSERT_EQ(m.children.size(), 12u);
  EXPECT_EQ(m.children[1]->tag, "!!int");
  EXPECT_EQ(m.children[3]->style, config::yaml::Style::SingleQuoted);
  EXPECT_EQ(m.children[3]->tag, "!!str");
  EXPECT_EQ(m.children[5]->line, 3);
  EXPECT_EQ(m.children[7]->kind, config::yaml::Kind::Alias);
  EXPECT_EQ(m.children[7]->target, m.children[5]);  // the alias shares the anchored node
  // The text 5 would resolve to !!int, so the !!str here can only come from the explicit tag, and
  // the tagged flag records that.
  EXPECT_EQ(m.children[9]->tag, "!!str");
  EXPECT_TRUE(m.children[9]->tagged);
  EXPECT_EQ(m.children[11]->style, config::yaml::Style::Literal);
  EXPECT_EQ(m.children[11]->value, "lit\n");

  // Input with no document is reported as EndOfInput, not as an empty tree. That separate kind
  // lets a caller tell an empty file from a broken one, and a load of such a file is expected to
  // give the defaults.
  auto none = config::yaml::parseFirstDocument("# only a comment\n\n");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::EndOfInput));
}

// Clears the variables that loadConfig reads directly, so settings on the machine running the
// tests cannot override the file or the defaults. A test that needs one of them declares its own
// EnvVar, which takes effect over the member here.
class LoadConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  EnvVar tk_{"TRADELOOM_API_KEY", std::nullopt};
  EnvVar ok_{"OPENAI_API_KEY", std::nullopt};
  EnvVar baseUrl_{"OPENAI_BASE_URL", std::nullopt};
  EnvVar org_{"OPENAI_ORG_ID", std::nullopt};
  EnvVar project_{"OPENAI_PROJECT_ID", std::nullopt};

  // Every call uses the same file name in the test's directory, so a test may load several texts
  // in turn and each load sees the latest.
  Result<config::Config> load(const std::string& yaml) { return config::loadConfig(dir_.file("config.yml", yaml)); }
  // Success becomes "no error", which lets a table of error texts also hold a row that must load.
  std::string loadError(const std::string& yaml) {
    auto r = load(yaml);
    return r ? "no error" : r.error().text();
  }
};

// Pins every default at once. A missing file is a normal case, so it must neither fail nor write
// to the log.
TEST_F(LoadConfigTest, NoFileGivesDefaultsWithoutALogLine) {
  LogCapture log;
  auto c = config::loadConfig((dir_.path() / "missing.yml").string());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->tradeloomWsUrl, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(c->tradeloomApiKey, "");
  EXPECT_EQ(c->name, "openai");
  EXPECT_EQ(c->reconnectBaseMs, 500);
  EXPECT_EQ(c->reconnectMaxMs, 30000);
  EXPECT_TRUE(c->autoStart);
  EXPECT_EQ(c->openAi.apiKey, "");
  EXPECT_EQ(c->openAi.maxTokens, 4096);
  EXPECT_EQ(c->threadTtlSeconds, 2592000);
  EXPECT_EQ(c->maxHistoryMessages, 40);
  EXPECT_EQ(c->toolCallTimeoutMs, 10000);
  EXPECT_EQ(c->replayToolMaxLimit, 500);
  EXPECT_EQ(c->toolOutputMaxBytes, 1 << 20);
  EXPECT_EQ(c->stopGraceMs, 0);
  EXPECT_FALSE(c->openAi.includeUsage);
  EXPECT_EQ(c->adminListen, "");
  EXPECT_EQ(c->openAi.baseUrl, "");
  EXPECT_EQ(c->openAi.orgId, "");
  EXPECT_EQ(c->openAi.projectId, "");
  EXPECT_EQ(log.text(), "");
}

TEST_F(LoadConfigTest, EnvironmentKeysWinOverTheFileUnlessEmpty) {
  const std::string yaml = "tradeloom_api_key: file-key\nopenai:\n  api_key: file-openai\n";
  {
    EnvVar a("TRADELOOM_API_KEY", "env-key"), b("OPENAI_API_KEY", "env-openai");
    auto c = load(yaml);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tradeloomApiKey, "env-key");
    EXPECT_EQ(c->openAi.apiKey, "env-openai");
    // The environment key must also arrive when there is no file at all, so it cannot depend on an
    // openai section having been parsed.
    auto d = config::loadConfig((dir_.path() / "missing.yml").string());
    EXPECT_EQ(d->openAi.apiKey, "env-openai");
  }
  // A variable that is set but empty must not blank out the key from the file.
  EnvVar a("TRADELOOM_API_KEY", ""), b("OPENAI_API_KEY", "");
  auto c = load(yaml);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tradeloomApiKey, "file-key");
  EXPECT_EQ(c->openAi.apiKey, "file-openai");
}

// The model service's URL, organisation and project come from the
// environment alone; a variable set but empty counts as not set.
TEST_F(LoadConfigTest, ModelServiceSettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string baseUrl, org, project;
  };
  const Case cases[] = {
      {"all set", "http://127.0.0.1:9/v1", "org-1", "proj-1"},
      {"only the URL", "https://proxy.example/openai/", "", ""},
      {"none", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty columns are passed as empty strings, not as std::nullopt, so those rows put the
    // variable in the set-but-empty state.
    EnvVar base("OPENAI_BASE_URL", c.baseUrl), org("OPENAI_ORG_ID", c.org), project("OPENAI_PROJECT_ID", c.project);
    auto cfg = load("openai:\n  api_key: file-openai\n");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->openAi.baseUrl, c.baseUrl);
    EXPECT_EQ(cfg->openAi.orgId, c.org);
    EXPECT_EQ(cfg->openAi.projectId, c.project);
    EXPECT_EQ(cfg->openAi.apiKey, "file-openai");
  }
}

TEST_F(LoadConfigTest, EmptyFilesBehaveLikeNoFile) {
  // One text has zero bytes and the other has content but no YAML document; both must end in the
  // defaults.
  for (const std::string& text : {std::string(), std::string("# comment only\n\n   \n# more\n")}) {
    auto c = load(text);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->name, "openai");
    EXPECT_EQ(c->reconnectMaxMs, 30000);
  }
}

// The first word of the message names the step that failed: a directory can be opened but not
// read, while a file without permissions already fails at the open.
TEST_F(LoadConfigTest, UnreadableFiles) {
  std::filesystem::create_directory(dir_.path() / "adir");
  auto d = config::loadConfig((dir_.path() / "adir").string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "read " + (dir_.path() / "adir").string() + ": is a directory");

  if (::geteuid() != 0) {  // root opens anything
    std::string p = dir_.file("locked.yml", "name: x\n");
    std::filesystem::permissions(p, std::filesystem::perms::none);
    auto l = config::loadConfig(p);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "open " + p + ": permission denied");
  }
}

TEST_F(LoadConfigTest, ValuesOverrideDefaults) {
  // The values are chosen to show what counts as given. Zero and -1 are kept as written, 0x10 is
  // read as 16 and 0o17 as 15. Both spellings of null, "~" and nothing after the colon, leave the
  // default in place. A key without a field is skipped, whatever structure it holds.
  auto c = load(
      "tradeloom_ws_url: wss://bus.example:9443/ws\n"
      "name: research\n"
      "reconnect_base_ms: 100\n"
      "reconnect_max_ms: 0x10\n"
      "auto_start: false\n"
      "openai:\n"
      "  api_key: sk-1\n"
      "  max_tokens: -1\n"
      "  include_usage: true\n"
      "thread_ttl_seconds: 0\n"
      "max_history_messages: ~\n"
      "tool_call_timeout_ms:\n"
      "replay_tool_max_limit: 0o17\n"
      "admin_listen: 127.0.0.1:9464\n"
      "tool_output_max_bytes: 4096\n"
      "stop_grace_ms: 20000\n"
      "unknown_key: {nested: [1, 2]}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->tradeloomWsUrl, "wss://bus.example:9443/ws");
  EXPECT_EQ(c->name, "research");
  EXPECT_EQ(c->reconnectBaseMs, 100);
  EXPECT_EQ(c->reconnectMaxMs, 16);
  EXPECT_FALSE(c->autoStart);
  EXPECT_EQ(c->openAi.apiKey, "sk-1");
  EXPECT_EQ(c->openAi.maxTokens, -1);
  EXPECT_EQ(c->threadTtlSeconds, 0);
  EXPECT_EQ(c->maxHistoryMessages, 40);  // null keeps the default
  EXPECT_EQ(c->toolCallTimeoutMs, 10000);
  EXPECT_EQ(c->replayToolMaxLimit, 15);
  EXPECT_TRUE(c->openAi.includeUsage);
  EXPECT_EQ(c->adminListen, "127.0.0.1:9464");
  EXPECT_EQ(c->toolOutputMaxBytes, 4096);
  EXPECT_EQ(c->stopGraceMs, 20000);
}

// Separates an empty name from an absent one. Empty text falls back to the working directory's
// name and logs a hint, while null keeps the default "openai" silently.
TEST_F(LoadConfigTest, NameFallbackToTheWorkingDirectory) {
  std::filesystem::create_directory(dir_.path() / "agent-one");
  testing::WorkDir wd(dir_.path() / "agent-one");
  {
    LogCapture log;
    auto c = load("name: \"\"\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "agent-one");
    // Searches within the log instead of comparing all of it, because the line starts with a
    // prefix that this test does not fix.
    EXPECT_NE(log.text().find(" config: no `name:` set; falling back to \"agent-one\" (working directory) \xe2\x80\x94 "
                              "set `name: agent-one` in config.yml\n"),
              std::string::npos)
        << log.text();
  }
  {
    LogCapture log;
    auto c = load("name:\n");  // null: the default stands, nothing logged
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "openai");
    EXPECT_EQ(log.text(), "");
  }
  EnvVar agent("AGENT_NAME", std::nullopt);
  {
    LogCapture log;
    auto c = load("name: ${AGENT_NAME:-}\n");  // plain: expands to nothing, which is null
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "openai");
    EXPECT_EQ(log.text(), "");
  }
  {
    LogCapture log;
    auto c = load("name: \"${AGENT_NAME:-}\"\n");  // quoted: an empty text
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "agent-one");
    EXPECT_NE(log.text().find("falling back to \"agent-one\""), std::string::npos);
  }
}

// A plain reference has its type worked out again from the expanded text, so 45000 becomes an
// integer. A quoted one stays text even if it looks like a number, and is refused for an integer
// field.
TEST_F(LoadConfigTest, PlainReferencesRetypeButQuotedOnesStayText) {
  EnvVar maxMs("MAX_MS", "45000");
  auto c = load("reconnect_max_ms: ${MAX_MS}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->reconnectMaxMs, 45000);

  // The two leading blank lines prove that the reported line is counted from the start of the
  // file.
  EXPECT_EQ(loadError("\n\nreconnect_max_ms: \"${MAX_MS}\"\n"),
            "yaml: line 3: reconnect_max_ms: expected an integer, got \"45000\"");
  // Single quotes do not stop expansion. MAX_MS is set, so the message shows 45000 and not the
  // default 30000.
  EXPECT_EQ(loadError("reconnect_max_ms: '${MAX_MS:-30000}'\n"),
            "yaml: line 1: reconnect_max_ms: expected an integer, got \"45000\"");

  EnvVar unset("MAX_MS_UNSET", std::nullopt);
  c = load("reconnect_max_ms: ${MAX_MS_UNSET:-30001}\nauto_start: ${MAX_MS_UNSET:-false}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->reconnectMaxMs, 30001);
  EXPECT_FALSE(c->autoStart);
  // An explicit !!str on a plain value is dropped too.
  c = load("reconnect_max_ms: !!str ${MAX_MS}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->reconnectMaxMs, 45000);
}

TEST_F(LoadConfigTest, FileReferencesStayOneTextValue) {
  // Expansion works on nodes that are already parsed, so colons, dashes and # in a file's contents
  // cannot add keys or start a comment. Exactly one trailing line break is removed: "secret\n\n"
  // keeps one, "\r\n" goes as a unit, and trailing spaces stay.
  std::string structured = dir_.file("structured.txt", "key: value # not a comment\n- item\nname: evil\n");
  std::string twoLf = dir_.file("two-lf.txt", "secret\n\n");
  std::string crlf = dir_.file("crlf.txt", "secret\r\n");
  std::string spaces = dir_.file("spaces.txt", "secret  \n");
  auto c = load("admin_listen: ${file:" + structured + "}\ntradeloom_api_key: ${file:" + twoLf +
                "}\nopenai:\n  api_key: \"${file:" + crlf + "}\"\ntradeloom_ws_url: ${file:" + spaces + "}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->adminListen, "key: value # not a comment\n- item\nname: evil");
  EXPECT_EQ(c->tradeloomApiKey, "secret\n");
  EXPECT_EQ(c->openAi.apiKey, "secret");
  EXPECT_EQ(c->tradeloomWsUrl, "secret  ");

  // A relative path is taken from the working directory.
  testing::WorkDir wd(dir_.path());
  c = load("name: ${file:crlf.txt}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->name, "secret");
}

// The name stands in topics and at the head of every log line: one that is
// not a single topic token is refused at load, and the error does not
// repeat it (it may be a file's contents, secrets and all).
TEST_F(LoadConfigTest, ANameMustBeOneTopicToken) {
  // The explicit length is needed because the text contains NUL bytes, and without it the string
  // would stop at the first. The count is 24 for the first entry, 10 for the second, and one NUL
  // after each: 36.
  std::string environ = dir_.file("environ", std::string("OPENAI_API_KEY=sk-secret\0HOME=/root\0", 36));
  const std::string kWant = std::string(config::kBadNameError);
  struct Case {
    std::string yaml;
    bool ok;
  };
  // The doubled backslashes leave escapes such as \x01 for the YAML parser to decode, so the check
  // sees the control character itself. The accented name shows that non-ASCII letters are allowed,
  // while non-ASCII spaces and control characters are not.
  const Case cases[] = {
      {"name: agent-one\n", true},
      {"name: \"r\xc3\xa9sum\xc3\xa9_2\"\n", true},
      {"name: a.b\n", false},
      {"name: \"a*\"\n", false},
      {"name: \"a>\"\n", false},
      {"name: a b\n", false},
      {"name: \"a\\tb\"\n", false},
      {"name: \"a\\x01\"\n", false},
      {"name: \"a\\u0085\"\n", false},  // C1 control (next line)
      {"name: \"a\\u3000\"\n", false},  // ideographic space
      {"name: \"x\\n\"\n", false},
      {"name: ${file:" + environ + "}\n", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto r = load(c.yaml);
    if (c.ok) {
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().text(), kWant) << c.yaml;
    // The log must stay empty as well: a refused name may hold a secret, and a log line that
    // quoted it would leak what the error text withholds.
    EXPECT_EQ(log.text(), "") << c.yaml;
  }

  // The working directory's name is held to the same rule.
  std::filesystem::create_directory(dir_.path() / "agent.v2");
  testing::WorkDir wd(dir_.path() / "agent.v2");
  // An empty name falls back to "agent.v2", whose dot makes it more than one token, so the load
  // fails instead of using it.
  EXPECT_EQ(loadError("name: \"\"\n"), kWant);
}

TEST_F(LoadConfigTest, ReferenceErrorsNameTheirLine) {
  EnvVar unset("NOPE", std::nullopt);
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      // only the first failing value, in document order
      {"name: ok\nextra: ${NOPE}\nname2: ${file:}\n",
       "config line 2: environment variable NOPE is not set (or empty) and ${NOPE} has no :-default"},
      // a key the record does not have still fails the load
      {"a: 1\nnot_a_field:\n  deeper: [x, \"${NOPE\"]\n",
       "config line 3: unterminated ${ in \"${NOPE\" (write $$ for a literal $)"},
      // the closing brace of a later value does not count
      {"name: ${NOPE\ntradeloom_api_key: x}\n", "config line 1: unterminated ${ in \"${NOPE\" (write $$ for a literal $)"},
      {"name: |\n  line one\n  ${file:}\n", "config line 1: ${file:} needs a path"},
      {"name: ${MY VAR}\n", "config line 1: invalid reference ${MY VAR} (write $$ for a literal $)"},
      // reference errors come before type errors
      {"reconnect_max_ms: abc\nname: ${NOPE}\n",
       "config line 2: environment variable NOPE is not set (or empty) and ${NOPE} has no :-default"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.yaml), c.want) << c.yaml;
}

TEST_F(LoadConfigTest, KeysAreNeverExpandedAndLaterDocumentsIgnored) {
  EnvVar unset("NOPE", std::nullopt);
  // Both halves would fail if touched. NOPE is unset, so expanding the key would be an error, and
  // the second document is malformed, so parsing beyond the "---" would be one too.
  auto c = load("${NOPE}: value\nname: first\n---\nname: second\n: : bad yaml [\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->name, "first");
}

// An alias points at the anchored node itself, so expanding that node once, in place, is enough
// for "name" to receive "shared".
TEST_F(LoadConfigTest, AliasesSeeTheExpandedAnchor) {
  EnvVar n("AGENT_NAME", "shared");
  auto c = load("defaults: &n ${AGENT_NAME}\nname: *n\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->name, "shared");
}

TEST_F(LoadConfigTest, ParserAndTypeErrorsNameTheLine) {
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"name: a\nreconnect_base_ms: 1\nname: b\n", "yaml: line 3: key \"name\" already defined at line 1"},
      {"openai:\n  max_tokens: 1\n  max_tokens: 2\n", "yaml: line 3: key \"max_tokens\" already defined at line 2"},
      {"name: x\nreconnect_base_ms: soon\n", "yaml: line 2: reconnect_base_ms: expected an integer, got \"soon\""},
      {"reconnect_base_ms: 1.5\n", "yaml: line 1: reconnect_base_ms: expected an integer, got \"1.5\""},
      {"thread_ttl_seconds: 99999999999999999999\n",
       "yaml: line 1: thread_ttl_seconds: integer 99999999999999999999 is out of range"},
      {"name:\n  nested: map\n", "yaml: line 2: name: expected a text, got a mapping"},
      {"auto_start: yes\n", "yaml: line 1: auto_start: expected a boolean (true or false), got \"yes\""},
      {"openai: [1]\n", "yaml: line 1: openai: expected a mapping, got a sequence"},
      {"- a\n- b\n", "yaml: line 1: the configuration must be a mapping of keys, got a sequence"},
      // An alias inside the collection it names: a tree that would be a cycle.
      {"a: &a [*a]\n", "yaml: line 1: anchor 'a' value contains itself"},
      {"a: &a\n  k: [x, {y: *a}]\n", "yaml: line 2: anchor 'a' value contains itself"},
      {"a: &a [1]\nb: [*a, *a]\n", "no error"},
      // Nesting has the JSON reader's bound: 1000 collections, the top mapping included.
      {"openai: " + std::string(999, '[') + std::string(999, ']') + "\n",
       "yaml: line 1: openai: expected a mapping, got a sequence"},
      {"openai: " + std::string(1000, '[') + std::string(1000, ']') + "\n", "yaml: line 1: exceeded max depth"},
      {"openai: " + std::string(50000, '[') + std::string(50000, ']') + "\n", "yaml: line 1: exceeded max depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.yaml), c.want) << c.yaml;

  // Only the prefix with the line is compared here, which leaves the wording of the syntax error
  // free to change.
  std::string syntax = loadError("name: x\n  bad: indentation\n");
  EXPECT_TRUE(syntax.starts_with("yaml: line 2: ")) << syntax;
}

// Checks outcome, path and error together on every row, so an error text left behind on a
// successful parse would also fail.
TEST(CommandLine, Options) {
  struct Case {
    std::vector<std::string> args;
    config::CommandLine::Outcome outcome;
    std::string path;
    std::string error;
  };
  using O = config::CommandLine::Outcome;
  const std::string def = "services/openai/config.yml";
  // One and two dashes mean the same, a value is split off at the first "=", and the last of
  // several settings wins. -version is a boolean, so it takes no following argument and parsing
  // continues: a later -config is still applied, and a later unknown flag turns the outcome into
  // Bad. "-version=t" followed by "-version=0" ends as a normal run.
  const Case cases[] = {
      {{}, O::Run, def, ""},
      {{"-config", "a.yml"}, O::Run, "a.yml", ""},
      {{"--config", "a.yml"}, O::Run, "a.yml", ""},
      {{"-config=a.yml"}, O::Run, "a.yml", ""},
      {{"--config=b=c.yml"}, O::Run, "b=c.yml", ""},
      {{"-config=a.yml", "-config", "b.yml"}, O::Run, "b.yml", ""},
      {{"run", "-config", "a.yml"}, O::Run, def, ""},  // parsing stops at the first non-option
      {{"--", "-config", "a.yml"}, O::Run, def, ""},
      {{"-h"}, O::Help, def, ""},
      {{"-help"}, O::Help, def, ""},
      {{"--help"}, O::Help, def, ""},
      {{"-version"}, O::Version, def, ""},
      {{"--version", "-config", "a.yml"}, O::Version, "a.yml", ""},
      {{"-version=false"}, O::Run, def, ""},
      {{"-version=t", "-version=0"}, O::Run, def, ""},
      {{"-version=yes"}, O::Bad, def, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version", "-x"}, O::Bad, def, "flag provided but not defined: -x"},
      {{"-x"}, O::Bad, def, "flag provided but not defined: -x"},
      {{"-config"}, O::Bad, def, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto cl = config::parseCommandLine(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.configPath, c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.error, c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tl
