/*
 * Builds the configuration in layers: the defaults of Config, then the YAML file, then environment
 * variables. loadConfig reads the file through decodeConfigFd and decodeConfig, which parses the
 * text, runs expandNode and passes the tree to decodeConfigTree. From there decodeMapping looks
 * the keys up in a table of fields, whose functions write one member each through the decodeInto
 * overload for its type. Keys that are in no table are passed over without an error.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/topic.h"
#include "config/references.h"

namespace tl::config {

namespace {

using yaml::Kind;
using yaml::Node;

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Mapping: return "a mapping";
    case Kind::Sequence: return "a sequence";
    default: return quote(n.value);
  }
}

Error typeError(const Node& n, std::string_view key, std::string_view expected) {
  return Error(fmt::format("yaml: line {}: {}: expected {}, got {}", n.line, key, expected, describe(n)));
}

// No tag is checked, so an unquoted 123 is accepted as the text "123".
Result<void> decodeInto(const Node& n, std::string_view key, std::string& out) {
  if (n.kind != Kind::Scalar) return Unexpected(typeError(n, key, "a text"));
  out = n.value;
  return {};
}

// The tag is checked first, so that a failure of parseInt can be reported as a number out of range
// rather than as a wrong type.
Result<void> decodeInto(const Node& n, std::string_view key, std::int64_t& out) {
  if (n.kind != Kind::Scalar || yaml::effectiveTag(n) != "!!int") return Unexpected(typeError(n, key, "an integer"));
  if (!yaml::parseInt(n.value, out)) {
    return fail("yaml: line {}: {}: integer {} is out of range", n.line, key, n.value);
  }
  return {};
}

Result<void> decodeInto(const Node& n, std::string_view key, bool& out) {
  if (n.kind != Kind::Scalar || yaml::effectiveTag(n) != "!!bool" || !yaml::parseBool(n.value, out)) {
    return Unexpected(typeError(n, key, "a boolean (true or false)"));
  }
  return {};
}

// One row of a decoding table: decode is a plain function pointer, so the lambdas in the tables
// cannot capture anything.
template <class T>
struct YamlField {
  std::string_view key;
  Result<void> (*decode)(const Node&, T&);
};

// Overlays the mapping on out: members whose keys are absent keep their values. The first error
// stops the walk, and the members decoded before it stay changed.
template <class T>
Result<void> decodeMapping(const Node& n, std::string_view key, T& out, std::span<const YamlField<T>> fields) {
  if (n.kind != Kind::Mapping) return Unexpected(typeError(n, key, "a mapping"));
  std::map<std::string, int> seen;
  // Children alternate between key and value, so pair i is children[i] and children[i + 1].
  for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const Node& k = yaml::deref(*n.children[i]);
    if (k.kind != Kind::Scalar) continue;
    // Recorded before the null check and the table lookup, so a repeated key is refused even when
    // its value is null or no field has that name.
    auto [it, fresh] = seen.emplace(k.value, k.line);
    if (!fresh) {
      return fail("yaml: line {}: key {} already defined at line {}", k.line, quote(k.value), it->second);
    }
    const Node& v = yaml::deref(*n.children[i + 1]);
    if (v.kind == Kind::Scalar && yaml::effectiveTag(v) == "!!null") continue;  // null keeps the default
    for (const auto& f : fields) {
      if (f.key == k.value) {
        if (auto r = f.decode(v, out); !r) return r;
        break;
      }
    }
  }
  return {};
}

// The key must be a string literal, since the lambda uses it without capturing it. The type of the
// member picks the decodeInto overload, so a member of a new type needs an overload too.
#define TL_YAML_FIELD(Type, key, member)                                                   \
  YamlField<Type> {                                                                        \
    key, [](const Node& n, Type& c) -> Result<void> { return decodeInto(n, key, c.member); } \
  }

const YamlField<OpenAiConfig> kOpenAiFields[] = {
    TL_YAML_FIELD(OpenAiConfig, "api_key", apiKey),
    TL_YAML_FIELD(OpenAiConfig, "max_tokens", maxTokens),
    TL_YAML_FIELD(OpenAiConfig, "stream_idle_timeout_ms", streamIdleTimeoutMs),
    TL_YAML_FIELD(OpenAiConfig, "include_usage", includeUsage),
};

// The "openai" row is written by hand because it descends into a nested mapping with its own
// table, which therefore has to be defined above. Naming the template argument lets the array
// convert to a span, which deduction would not do.
const YamlField<Config> kConfigFields[] = {
    TL_YAML_FIELD(Config, "tradeloom_ws_url", tradeloomWsUrl),
    TL_YAML_FIELD(Config, "tradeloom_api_key", tradeloomApiKey),
    TL_YAML_FIELD(Config, "name", name),
    TL_YAML_FIELD(Config, "reconnect_base_ms", reconnectBaseMs),
    TL_YAML_FIELD(Config, "reconnect_max_ms", reconnectMaxMs),
    TL_YAML_FIELD(Config, "auto_start", autoStart),
    {"openai", [](const Node& n, Config& c) { return decodeMapping<OpenAiConfig>(n, "openai", c.openAi, kOpenAiFields); }},
    TL_YAML_FIELD(Config, "thread_ttl_seconds", threadTtlSeconds),
    TL_YAML_FIELD(Config, "max_history_messages", maxHistoryMessages),
    TL_YAML_FIELD(Config, "tool_call_timeout_ms", toolCallTimeoutMs),
    TL_YAML_FIELD(Config, "replay_tool_max_limit", replayToolMaxLimit),
    TL_YAML_FIELD(Config, "tool_output_max_bytes", toolOutputMaxBytes),
    TL_YAML_FIELD(Config, "stop_grace_ms", stopGraceMs),
    TL_YAML_FIELD(Config, "admin_listen", adminListen),
};

#undef TL_YAML_FIELD

// Gives the last component of the working directory: "/srv/bot" has its last slash at 4, so the
// name is "bot". The root gives "/". ok is false when getcwd fails, as it does for a path that
// does not fit the buffer.
std::string workingDirName(bool& ok) {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) {
    ok = false;
    return "";
  }
  ok = true;
  std::string_view wd(buf);
  while (wd.size() > 1 && wd.back() == '/') wd.remove_suffix(1);
  if (wd == "/") return "/";
  auto slash = wd.rfind('/');
  return std::string(slash == std::string_view::npos ? wd : wd.substr(slash + 1));
}

}  // namespace

// A document that is empty or null is valid and leaves out as it was.
Result<void> decodeConfigTree(const Node& doc, Config& out) {
  if (doc.children.empty()) return {};
  const Node& root = yaml::deref(*doc.children[0]);
  if (root.kind == Kind::Scalar && yaml::effectiveTag(root) == "!!null") return {};
  // Checked here although decodeMapping checks too: the key passed to it is empty, and its message
  // would name nothing.
  if (root.kind != Kind::Mapping) {
    return fail("yaml: line {}: the configuration must be a mapping of keys, got {}", root.line, describe(root));
  }
  return decodeMapping<Config>(root, "", out, kConfigFields);
}

Result<void> decodeConfig(std::string_view bytes, Config& out) {
  auto doc = yaml::parseFirstDocument(bytes);
  if (!doc) return Unexpected(doc.error());
  // Has to come before decoding, which copies the values out of the tree.
  if (auto r = expandNode(**doc); !r) return r;
  return decodeConfigTree(**doc, out);
}

Result<void> decodeConfigFd(int fd, const std::string& path, Config& out) {
  auto bytes = readAll(fd, path);
  if (!bytes) return Unexpected(bytes.error());
  return decodeConfig(*bytes, out);
}

Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  auto fd = openRead(path);
  // A missing file is no error: the defaults and the environment then make up the configuration.
  // Other failures to open it are returned.
  if (!fd && !fd.error().is(ErrorKind::NotFound)) return Unexpected(fd.error());
  if (fd) {
    auto r = decodeConfigFd(*fd, path, cfg);
    ::close(*fd);
    // The end-of-input error is let through, and loading goes on with what cfg holds.
    if (!r && !r.error().is(ErrorKind::EndOfInput)) return Unexpected(r.error());
  }
  if (cfg.name.empty()) {
    bool ok = false;
    std::string name = workingDirName(ok);
    if (ok) cfg.name = name;
    logf("config: no `name:` set; falling back to {} (working directory) \u2014 set `name: {}` in config.yml",
         quote(cfg.name), cfg.name);
  }
  // The name stands in topics, in every log line and in what the service
  // publishes: one that cannot be a topic token is refused, without
  // repeating it (it may have come from anywhere, a file included).
  if (!isTopicToken(cfg.name)) return fail("{}", kBadNameError);
  // Comes after the file so that the environment wins; it does not touch the name checked above.
  applyEnvironment(cfg);
  return cfg;
}

void applyEnvironment(Config& cfg) {
  const std::pair<const char*, std::string*> variables[] = {
      {"TRADELOOM_API_KEY", &cfg.tradeloomApiKey}, {"OPENAI_API_KEY", &cfg.openAi.apiKey},
      {"OPENAI_BASE_URL", &cfg.openAi.baseUrl},    {"OPENAI_ORG_ID", &cfg.openAi.orgId},
      {"OPENAI_PROJECT_ID", &cfg.openAi.projectId},
  };
  for (const auto& [name, value] : variables) {
    // A variable set to the empty string counts as unset and cannot blank a value from the file.
    if (const char* v = std::getenv(name); v && *v) *value = v;
  }
}

NetworkEnvironment networkEnvironment() {
  // The upper-case name wins; the lower-case one is read when the first is unset or empty. The
  // certificate variables have no lower-case form here.
  auto value = [](const char* upper, const char* lower = nullptr) -> std::string {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = lower ? std::getenv(lower) : nullptr; v && *v) return v;
    return {};
  };
  return NetworkEnvironment{value("HTTPS_PROXY", "https_proxy"), value("HTTP_PROXY", "http_proxy"),
                            value("NO_PROXY", "no_proxy"), value("SSL_CERT_FILE"), value("SSL_CERT_DIR")};
}

}  // namespace tl::config
