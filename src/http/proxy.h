// Proxies from the environment, as the bus dial and the HTTP client use
// them: HTTPS_PROXY for https (and wss), HTTP_PROXY for http (and ws),
// upper case first, then lower case; NO_PROXY names the hosts reached
// directly. Loopback hosts are always reached directly.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "http/url.h"

namespace tl::http {

// The proxy URL for a target ("http" or "https"), from the environment;
// empty for none.
std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port);

// Whether NO_PROXY's list (comma-separated entries with an optional
// ":port"; "example.com" matches the host and its subdomains,
// ".example.com" only subdomains, "*" everything) matches host:port.
[[nodiscard]] bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port);

// A proxy as dialled: host, port and the credentials of its URL, unescaped
// ("user:password", empty for none).
struct ProxyAddress {
  std::string host;
  std::string port;
  std::string credentials;
};

// Parses a proxy URL ("http://" assumed when it has no scheme); fails with
// "invalid proxy address URL" (the password hidden).
[[nodiscard]] Result<ProxyAddress> parseProxy(const std::string& proxy);

}  // namespace tl::http
