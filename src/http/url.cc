#include "http/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"

namespace tl::http {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

// A "%" must be followed by two hex digits.
Result<void> checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return fail("invalid URL escape {}", quote(bad));
    }
    i += 2;
  }
  return {};
}

}  // namespace

std::size_t schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    return c == ':' && i > 0 ? i + 1 : 0;
  }
  return 0;
}

std::string urlScheme(std::string_view url) {
  std::size_t n = schemeLength(url);
  std::string s(url.substr(0, n > 0 ? n - 1 : 0));
  for (char& c : s) c = lowerAscii(c);
  return s;
}

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty() || !userinfo.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += hostPort();
  }
  if (!path.empty() && path[0] != '/' && (hasAuthority || !host.empty())) out += "/";
  out += path;
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  auto err = [&](const std::string& why) {
    return Unexpected(Error(fmt::format("parse {}: {}", quote(text), why)));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return err("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with(':')) return err("missing protocol scheme");
  if (std::size_t n = schemeLength(rest)) {
    u.scheme = urlScheme(rest);
    rest = rest.substr(n);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return err("missing ']' in host");
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return err(fmt::format("invalid port {} after host", quote(after)));
        portPart = after.substr(1);
        hasPort = true;
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      // Only a host in brackets may hold a colon: one more is part of the port.
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
    if (hasPort) {
      for (char c : portPart) {
        if (!isDigit(c)) return err(fmt::format("invalid port {} after host", quote(":" + std::string(portPart))));
      }
    }
    // Brackets only enclose a host: inside one they would not survive
    // writing the URL back.
    for (char c : hostPart) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`' || c == '[' || c == ']') {
        return err(fmt::format("invalid character {} in host name", quote(std::string(1, c))));
      }
    }
    if (auto r = checkEscapes(hostPart); !r) return err(r.error().text());
    u.host = std::string(hostPart);
    u.port = std::string(portPart);
  }
  if (auto r = checkEscapes(rest); !r) return err(r.error().text());
  u.path = std::string(rest);
  return u;
}

std::string redactPassword(std::string_view url) {
  // The authority as parseUrl finds it: "//" at the start or after the
  // scheme, up to the first "/", "?" or "#"; the text need not parse.
  std::size_t start = schemeLength(url);
  if (url.substr(start, 2) != "//") return std::string(url);
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(c);
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += escapeQueryComponent(k);
    out.push_back('=');
    out += escapeQueryComponent(v);
  }
  return out;
}

std::optional<std::string> unescapePercent(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

// RFC 3986's remove_dot_segments.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  std::string ref;
  for (char c : reference) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
      appendEscaped(ref, u);
    } else {
      ref.push_back(c);
    }
  }
  auto b = parseUrl(base);
  auto r = parseUrl(ref);
  if (!b || !r) return std::nullopt;
  Url t;
  if (!r->scheme.empty()) {
    t = *r;
    t.path = removeDotSegments(r->path);
  } else {
    if (r->hasAuthority || !r->host.empty()) {
      t = *r;
      t.path = removeDotSegments(r->path);
    } else {
      t = *b;
      if (r->path.empty()) {
        if (r->forceQuery || !r->rawQuery.empty()) {
          t.rawQuery = r->rawQuery;
          t.forceQuery = r->forceQuery;
        }
      } else {
        if (r->path.front() == '/') {
          t.path = removeDotSegments(r->path);
        } else {
          // Merged with the base's path up to its last "/".
          std::string merged;
          if ((b->hasAuthority || !b->host.empty()) && b->path.empty()) {
            merged = "/" + r->path;
          } else {
            auto slash = b->path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b->path.substr(0, slash + 1)) + r->path;
          }
          t.path = removeDotSegments(merged);
        }
        t.rawQuery = r->rawQuery;
        t.forceQuery = r->forceQuery;
      }
    }
    t.scheme = b->scheme;
  }
  t.fragment.clear();
  if ((t.hasAuthority || !t.host.empty()) && t.path.empty()) t.path = "/";
  return t.toString();
}

}  // namespace tl::http
