// Internal to the WebSocket client: DialTarget, what a dial needs once the
// URL and the proxy are known, and the dial of each stream type that takes
// it. dialPlain (ws_plain.cc) and dialTls (ws_tls.cc) live in separate files
// so the two Beast instantiations build in parallel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bus/connection.h"

namespace tl::bus::ws {

struct DialTarget {
  bool tls = false;
  std::string host;        // name or address to connect to (and to verify)
  std::string port;
  std::string hostHeader;  // host[:port] as in the URL
  std::string target;      // path and query
  Headers headers;
  std::chrono::milliseconds timeout{45000};
  std::string proxyHost;   // empty: direct
  std::string proxyPort;
  std::string proxyCredentials;  // "user:password", unescaped; empty: none
};

Task<Result<std::unique_ptr<Connection>>> dialPlain(const Ctx& ctx, const DialTarget& t);
Task<Result<std::unique_ptr<Connection>>> dialTls(const Ctx& ctx, const DialTarget& t);

}  // namespace tl::bus::ws
