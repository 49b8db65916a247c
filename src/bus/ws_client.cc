/*
 * Turns a ws or wss URL into a DialTarget and passes it to the plain or the TLS dial. On the way,
 * proxyFor picks a proxy from the environment: loopback hosts come first and never get one, then
 * the variable for the scheme is read, then NO_PROXY may rule it out. A proxy that is found is
 * parsed into host, port and decoded credentials, and a bad address fails the dial rather than
 * falling back to a direct connection.
 */
#include "bus/ws_client.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/ascii.h"
#include "bus/ws_dial.h"
#include "http/url.h"

namespace tl::ws {

namespace {

std::string env2(const char* upper, const char* lower) {
  // A variable set to nothing counts as unset, so the lower-case name still gets its turn.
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

// NO_PROXY: comma-separated entries with an optional ":port"; "example.com"
// matches the host and its subdomains, ".example.com" only subdomains, "*"
// everything.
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
    // A port is split off only at a lone colon: "example.com:8080" gives 8080, while a bare IPv6
    // address such as ::1 stays whole.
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
    // The dot keeps the match on a label boundary: api.example.com ends in example.com with a dot
    // before it, but in badexample.com that place holds a "d".
    if (h.size() > item.size() && h.ends_with(item) && h[h.size() - item.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  if (isLoopback(host)) return "";
  std::string proxy = scheme == "wss" ? env2("HTTPS_PROXY", "https_proxy") : env2("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (noProxyMatches(env2("NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

Task<Result<std::unique_ptr<Connection>>> dial(const Ctx& ctx, const DialOptions& opts) {
  auto u = parseUrl(opts.url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty()) {
    co_return fail("malformed ws or wss URL");
  }
  DialTarget t;
  t.tls = u->scheme == "wss";
  t.host = u->host;
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.hostHeader = u->hostPort();
  t.target = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty()) t.target += "?" + u->rawQuery;
  t.headers = opts.headers;
  t.timeout = opts.timeout;
  std::string proxy = proxyFor(u->scheme, t.host, t.port);
  if (!proxy.empty()) {
    // An address such as "proxy:3128" has no scheme, and parseUrl is given one.
    std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto p = parseUrl(full);
    // The address is shown with its password hidden: it is logged at every dial.
    if (!p || p->host.empty()) co_return fail("invalid proxy address {}", redactPassword(full));
    // User and password are percent-encoded in a URL, so "p%40ss" must become "p@ss" before it is
    // used as a credential.
    auto credentials = unescapePercent(p->userinfo);
    if (!credentials) co_return fail("invalid proxy address {}", redactPassword(full));
    t.proxyCredentials = std::move(*credentials);
    t.proxyHost = p->host;
    t.proxyPort = p->port.empty() ? "80" : p->port;
  }
  // Awaiting the dial here keeps t alive until it is done.
  if (t.tls) co_return co_await dialTls(ctx, t);
  co_return co_await dialPlain(ctx, t);
}

}  // namespace tl::ws
