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

// A "%" must be followed by two hex digits: the first escape that is not,
// empty when all are.
std::string_view badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, std::min<std::size_t>(3, s.size() - i));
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

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string h;
  h.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    h.append("[").append(host).append("]");
  } else {
    h.append(host);
  }
  return h.append(":").append(port);
}

std::string Url::hostPort() const {
  if (!port.empty()) return joinHostPort(host, port);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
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

namespace {

// An authority taken apart ("user:pass@host:port"), or where it is wrong.
struct Authority {
  std::string_view userinfo;
  bool hasUserinfo = false;
  std::string_view host;  // IPv6 without brackets
  std::string_view port;
  // What is wrong, if anything, and the piece that is (":8x").
  enum class Fault { None, Bracket, Port, HostCharacter, Escape } fault = Fault::None;
  std::string_view faultPiece;
};

Authority splitAuthority(std::string_view authority) {
  Authority a;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    a.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  a.host = authority;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      a.fault = Authority::Fault::Bracket;
      return a;
    }
    a.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        a.fault = Authority::Fault::Port;
        a.faultPiece = after;
        return a;
      }
      a.port = after.substr(1);
      hasPort = true;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Only a host in brackets may hold a colon: one more is part of the port.
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    // Digits, and no port is above 65535 (however many leading zeros).
    std::string_view significant = a.port.substr(std::min(a.port.find_first_not_of('0'), a.port.size()));
    if (!std::all_of(a.port.begin(), a.port.end(), isDigit) || significant.size() > 5 ||
        (significant.size() == 5 && significant > "65535")) {
      a.fault = Authority::Fault::Port;
      a.faultPiece = std::string_view(a.port.data() - 1, a.port.size() + 1);  // with its ":"
      return a;
    }
  }
  // Brackets only enclose a host: inside one they would not survive
  // writing the URL back.
  for (const char& c : a.host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`' || c == '[' || c == ']') {
      a.fault = Authority::Fault::HostCharacter;
      a.faultPiece = std::string_view(&c, 1);
      return a;
    }
  }
  if (std::string_view bad = badEscape(a.host); !bad.empty()) {
    a.fault = Authority::Fault::Escape;
    a.faultPiece = bad;
  }
  return a;
}

// Where the userinfo of a URL text ends (the "@"), npos when it has none;
// start is just after the "//". The authority reaches to the first "/",
// "?" or "#"; when it does not parse, a password holding one of those may
// have cut it short, and everything up to the last "@" is the userinfo.
std::size_t userinfoEndFrom(std::string_view url, std::size_t start) {
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  Authority a = splitAuthority(authority);
  if (a.fault == Authority::Fault::None) return a.hasUserinfo ? start + a.userinfo.size() : std::string_view::npos;
  std::size_t at = url.rfind('@');
  return at != std::string_view::npos && at >= start ? at : std::string_view::npos;
}

// The "//" of a URL text's authority (at the start or after the scheme), or
// npos.
std::size_t authorityStart(std::string_view url) {
  std::size_t start = schemeLength(url);
  return url.substr(start, 2) == "//" ? start + 2 : std::string_view::npos;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  // The text is shown with its password hidden. When an "@" follows the
  // "//", the piece that failed (a port, an escape) may be part of a
  // password holding "/", "?" or "#": then only what failed is said.
  const std::size_t slashes = text.find("//");
  const bool mayHidePassword = slashes != std::string_view::npos && text.find('@', slashes) != std::string_view::npos;
  auto err = [&](const std::string& why) {
    return Unexpected(Error(fmt::format("parse {}: {}", quote(redactPassword(text)), why)));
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
    Authority a = splitAuthority(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    const std::string piece = mayHidePassword ? std::string() : " " + quote(a.faultPiece);
    switch (a.fault) {
      case Authority::Fault::None: break;
      case Authority::Fault::Bracket: return err("missing ']' in host");
      case Authority::Fault::Port: return err(fmt::format("invalid port{} after host", piece));
      case Authority::Fault::HostCharacter: return err(fmt::format("invalid character{} in host name", piece));
      case Authority::Fault::Escape: return err("invalid URL escape" + piece);
    }
    u.userinfo = std::string(a.userinfo);
    u.host = std::string(a.host);
    u.port = std::string(a.port);
  }
  if (std::string_view bad = badEscape(rest); !bad.empty()) {
    return err("invalid URL escape" + (mayHidePassword ? std::string() : " " + quote(bad)));
  }
  u.path = std::string(rest);
  return u;
}

std::size_t userinfoEnd(std::string_view url) {
  std::size_t start = authorityStart(url);
  return start == std::string_view::npos ? std::string_view::npos : userinfoEndFrom(url, start);
}

namespace {

// Where the password of a URL text stands (its first byte and its size);
// nothing when there is none.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view url) {
  std::size_t start = authorityStart(url);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t at = userinfoEndFrom(url, start);
  if (at == std::string_view::npos) return std::nullopt;
  auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(start + colon + 1, at - start - colon - 1);
}

}  // namespace

std::string redactPassword(std::string_view url) {
  auto span = passwordSpan(url);
  if (!span) return std::string(url);
  std::string out(url);
  out.replace(span->first, span->second, "***");
  return out;
}

std::optional<std::string> urlPassword(std::string_view url) {
  auto span = passwordSpan(url);
  if (!span) return std::nullopt;
  return std::string(url.substr(span->first, span->second));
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



// A URI reference split as RFC 3986's appendix B reads it; a part that is
// absent differs from one that is empty.
struct Reference {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

Reference splitReference(std::string_view s) {
  Reference r;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (std::size_t n = schemeLength(s)) {
    r.scheme = s.substr(0, n - 1);
    s = s.substr(n);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    std::size_t slash = s.find('/', 2);
    r.authority = s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  r.path = s;
  return r;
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
  if (!parseUrl(base) || !parseUrl(ref)) return std::nullopt;
  // RFC 3986, 5.2.2 (strict): the target's parts.
  const Reference b = splitReference(base);
  const Reference r = splitReference(ref);
  Reference t;
  std::string path;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = removeDotSegments(r.path);
        } else {
          // 5.2.3: merged with the base's path up to its last "/".
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            auto slash = b.path.rfind('/');
            merged = std::string(b.path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(r.path);
          }
          path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  // 5.3: the parts joined again. A path that starts with "//" where there
  // is no authority would read as one: "/." keeps it a path.
  std::string out;
  if (t.scheme) out.append(*t.scheme).push_back(':');
  if (t.authority) out.append("//").append(*t.authority);
  if (!t.authority && path.starts_with("//")) out.append("/.");
  out.append(path);
  if (t.query) out.append("?").append(*t.query);
  if (t.fragment) out.append("#").append(*t.fragment);
  return out;
}

}  // namespace tl::http
