#include "http/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/ascii.h"

namespace tl::http {

namespace {

std::string env2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool isLoopback(const std::string& host) {
  if (lowerAscii(host) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::string h = lowerAscii(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    item = lowerAscii(item);
    if (item.empty()) continue;
    if (item == "*") return true;
    std::string itemPort;
    if (auto colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                      item.find(':') == colon) {
      itemPort = item.substr(colon + 1);
      item = item.substr(0, colon);
    }
    if (!itemPort.empty() && itemPort != port) continue;
    if (item.front() == '.') {
      if (h.ends_with(item)) return true;  // ".example.com": subdomains only
      continue;
    }
    if (h == item) return true;  // "example.com": the host and its subdomains
    if (h.size() > item.size() && h.ends_with(item) && h[h.size() - item.size() - 1] == '.') return true;
  }
  return false;
}

std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  if (isLoopback(host)) return "";
  std::string proxy = scheme == "https" ? env2("HTTPS_PROXY", "https_proxy") : env2("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (noProxyMatches(env2("NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

Result<ProxyAddress> parseProxy(const std::string& proxy) {
  std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto p = parseUrl(full);
  // The address is shown with its password hidden: it may be logged.
  if (!p || p->host.empty()) return fail("invalid proxy address {}", redactPassword(full));
  auto credentials = unescapePercent(p->userinfo);
  if (!credentials) return fail("invalid proxy address {}", redactPassword(full));
  return ProxyAddress{p->host, p->port.empty() ? "80" : p->port, std::move(*credentials)};
}

}  // namespace tl::http
