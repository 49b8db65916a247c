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

// Whether NO_PROXY's list matches host:port (host an IPv6 address without
// brackets). Entries are separated by commas, each with an optional
// ":port":
//   "example.com"   the host and its subdomains ("example.com." the same)
//   ".example.com"  only subdomains
//   "10.1.2.3", "[2001:db8::1]", "2001:db8::1"  that address
//   "10.0.0.0/8", "2001:db8::/32"               addresses in the range
//   "*"             everything
// An entry without a host (":80") matches nothing.
[[nodiscard]] bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port);

// A proxy as dialled: host, port, the credentials of its URL, unescaped
// ("user:password", empty for none), and whether it is spoken to over TLS
// (an "https" proxy, verified like any peer).
struct ProxyAddress {
  std::string host;
  std::string port;
  std::string credentials;
  bool tls = false;
};

// Parses a proxy URL: "http" or "https" ("http://" assumed when it has no
// scheme; the port 80 or 443 when it has none). Fails with "invalid proxy
// address URL" or "invalid proxy address URL: the scheme must be http or
// https" (the password hidden).
[[nodiscard]] Result<ProxyAddress> parseProxy(const std::string& proxy);

}  // namespace tl::http
