// The configuration record and its loading from the YAML file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/yaml_tree.h"

namespace tl::config {

struct OpenAiConfig {
  std::string apiKey;
  // The API's base URL, organisation and project. No key of the file sets
  // them, only the environment: OPENAI_BASE_URL, OPENAI_ORG_ID and
  // OPENAI_PROJECT_ID. Empty: the API's own URL, no organisation or project.
  std::string baseUrl;
  std::string orgId;
  std::string projectId;
  std::int64_t maxTokens = 4096;
  // A model stream with no byte for this long fails its round (0 or less: never).
  std::int64_t streamIdleTimeoutMs = 300000;
  // Asks each streamed answer for its token counts (a last chunk with
  // "usage"), which the metrics count by model. Off: the request is sent
  // without "stream_options".
  bool includeUsage = false;
};

struct Config {
  std::string tradeloomWsUrl = "ws://127.0.0.1:8080/ws";
  std::string tradeloomApiKey;
  std::string name = "openai";
  std::int64_t reconnectBaseMs = 500;
  std::int64_t reconnectMaxMs = 30000;
  // Read and checked for its type, and otherwise unused: the service always
  // starts its session at once.
  bool autoStart = true;
  OpenAiConfig openAi;
  std::int64_t threadTtlSeconds = 2592000;  // 30 days
  std::int64_t maxHistoryMessages = 40;
  std::int64_t toolCallTimeoutMs = 10000;
  std::int64_t replayToolMaxLimit = 500;
  // The largest tool result given to the model and published, in bytes; a
  // larger one is replaced by a short error text. 0 or less: the default.
  std::int64_t toolOutputMaxBytes = 1 << 20;
  // How long a stop waits for running turns to end; 0 or less: it does not.
  std::int64_t stopGraceMs = 0;
  // "HOST:PORT" of the admin endpoint (health and metrics); empty: none.
  std::string adminListen;
};

// Why a name is refused: it must be one topic token.
inline constexpr std::string_view kBadNameError =
    "name must be one topic token: not empty, and no \".\", \"*\", \">\", white space or control character";

// Defaults, then the file's values, then the name fallback, then the
// environment's (applyEnvironment). A missing file leaves the defaults; any
// other failure returns its error and no record. A name that is not one
// topic token (isTopicToken) fails with kBadNameError.
[[nodiscard]] Result<Config> loadConfig(const std::string& path);

// Takes the values the environment gives, each variable only when it is
// set and not empty: TRADELOOM_API_KEY and OPENAI_API_KEY over the file's
// keys; OPENAI_BASE_URL, OPENAI_ORG_ID and OPENAI_PROJECT_ID.
void applyEnvironment(Config& cfg);

// What the HTTP layer takes from the environment, as the process has it
// now: the proxies (HTTPS_PROXY, HTTP_PROXY, NO_PROXY: upper case first,
// then lower case) and what a TLS client trusts (SSL_CERT_FILE,
// SSL_CERT_DIR); unset and empty alike are empty.
struct NetworkEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  std::string sslCertFile;
  std::string sslCertDir;
};
[[nodiscard]] NetworkEnvironment networkEnvironment();

// Decodes a parsed document into the record by key names: unknown keys are
// ignored, a key twice in one mapping is an error, null keeps the default,
// a value that does not fit its field is an error naming its line.
[[nodiscard]] Result<void> decodeConfigTree(const yaml::Node& doc, Config& out);

// Parses the first YAML document, expands references and decodes the tree
// into the record. A text with no document gives the end-of-input error.
[[nodiscard]] Result<void> decodeConfig(std::string_view bytes, Config& out);

// Reads the descriptor to its end (a read error is returned unchanged), then
// does decodeConfig on the bytes.
[[nodiscard]] Result<void> decodeConfigFd(int fd, const std::string& path, Config& out);

}  // namespace tl::config
