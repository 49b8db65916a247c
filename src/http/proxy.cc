/*
 * Decides whether a request to a host goes through a proxy, and turns a proxy's URL into the parts
 * needed to dial it. proxyFor rules out loopback hosts first, then takes the environment's setting
 * for the scheme and drops it when the NO_PROXY list matches. Matching normalises the host once
 * and tries the entries in turn until one fits. Addresses are compared as 16 bytes, so IPv4 and
 * IPv6 share one path. No name is resolved here: a host name never matches an address entry.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "http/environment.h"

namespace tl::http {

namespace {

bool isLoopback(const std::string& host) {
  if (lowerAscii(host) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// An IP address in 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> ipOf(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

// Whether the first bits of a and b agree.
bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  // The caller keeps bits at 128 or less, which keeps i inside the arrays. With 12 bits, the first
  // byte is compared whole and the second under the mask 0xf0.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (lower case, trimmed, not empty) matches.
bool entryMatches(std::string item, const std::string& host, const std::optional<std::array<unsigned char, 16>>& hostIp,
                  const std::string& port) {
  // "[v6]" or "[v6]:port"; "host:port" (one colon); an address with more
  // colons is an IPv6 one without a port.
  std::string itemPort;
  if (item.front() == '[') {
    auto close = item.find(']');
    if (close == std::string::npos) return false;
    std::string after = item.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      itemPort = after.substr(1);
    }
    item = item.substr(1, close - 1);
  } else if (auto colon = item.find(':'); colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
    itemPort = item.substr(colon + 1);
    item = item.substr(0, colon);
  }
  // An entry without a host (":80") matches nothing: it names no one.
  if (item.empty()) return false;
  // An entry without a port matches any port; otherwise the two are compared as text.
  if (!itemPort.empty() && itemPort != port) return false;
  // An address range ("10.0.0.0/8", "2001:db8::/32").
  if (auto slash = item.find('/'); slash != std::string::npos) {
    auto net = ipOf(item.substr(0, slash));
    std::string lenText = item.substr(slash + 1);
    if (!net || !hostIp || lenText.empty() || lenText.size() > 3 ||
        lenText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    // At most three digits get here, so stoi cannot overflow.
    int bits = std::stoi(lenText);
    const bool v4 = item.find(':') == std::string::npos;
    if (v4) bits += 96;  // within the mapped form
    return bits <= 128 && samePrefix(*net, *hostIp, bits);
  }
  // Comparing bytes lets different spellings of one IPv6 address match. An address entry ends
  // here, so it is never tried as a domain suffix.
  if (auto ip = ipOf(item)) return hostIp && *ip == *hostIp;
  if (item.back() == '.') item.pop_back();  // "example.com." is "example.com"
  // An entry of "." alone is empty by now, and front() needs a character.
  if (item.empty()) return false;
  if (item.front() == '.') return host.ends_with(item);  // ".example.com": subdomains only
  // "example.com": the host and its subdomains.
  return host == item || (host.size() > item.size() && host.ends_with(item) && host[host.size() - item.size() - 1] == '.');
}

}  // namespace

bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::string h = lowerAscii(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  const auto hostIp = ipOf(h);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // One past the end stops the loop after the last entry; a list ending in a comma gives one
    // more, empty entry, skipped below.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(item.begin());
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    item = lowerAscii(item);
    if (item.empty()) continue;
    if (item == "*") return true;
    if (entryMatches(std::move(item), h, hostIp, port)) return true;
  }
  return false;
}

std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  if (isLoopback(host)) return "";
  const Environment env = environment();
  // Any scheme but exactly "https" takes the http setting.
  const std::string& proxy = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) return "";
  if (noProxyMatches(env.noProxy, host, port)) return "";
  return proxy;
}

Result<ProxyAddress> parseProxy(const std::string& proxy) {
  // Without this, "proxy.example:3128" would be read as having the scheme "proxy.example".
  std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  // The address is shown with its password hidden: it may be logged.
  std::string scheme = urlScheme(full);
  if (scheme != "http" && scheme != "https") {
    return fail("invalid proxy address {}: the scheme must be http or https", redactPassword(full));
  }
  auto p = parseUrl(full);
  if (!p || p->host.empty()) return fail("invalid proxy address {}", redactPassword(full));
  // Unescaped only after the URL is split, so "user:p%40ss" yields "user:p@ss" without its "@"
  // being taken for the separator. parseUrl does not check escapes in the userinfo, so a bad one
  // fails here.
  auto credentials = unescapePercent(p->userinfo);
  if (!credentials) return fail("invalid proxy address {}", redactPassword(full));
  const bool tls = scheme == "https";
  return ProxyAddress{p->host, p->port.empty() ? (tls ? "443" : "80") : p->port, std::move(*credentials), tls};
}

}  // namespace tl::http
