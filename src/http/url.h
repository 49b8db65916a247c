// URL parsing and escaping: the parts the bus dial and the REST client need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tl::http {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host name or address, IPv6 without brackets
  std::string port;      // empty when not given
  bool hasAuthority = false;
  std::string path;      // as written
  std::string rawQuery;  // without the "?"
  bool forceQuery = false;
  std::string fragment;  // without the "#"

  // host[:port], with brackets around an IPv6 address.
  std::string hostPort() const;
  // The URL as text again.
  std::string toString() const;
};

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(std::string_view host, std::string_view port);

// Parses an absolute URL or a relative reference. Fails on control
// characters, a missing scheme before ":", a bad port or a bad escape.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// The length of the "scheme:" a URL text starts with (a letter, then
// letters, digits, "+", "-", "." up to ":"), 0 when it has none.
std::size_t schemeLength(std::string_view url);
// That scheme, lower-cased; empty when there is none.
std::string urlScheme(std::string_view url);

// The URL with the password of its userinfo, if any, replaced by "***", for
// texts that may be logged or shown. The userinfo is that of the authority
// ("//" up to the first "/", "?" or "#"); when that does not parse, a
// password holding one of those may have cut it short, and everything from
// "//" to the last "@" is the userinfo. The text need not parse.
std::string redactPassword(std::string_view url);
// Where that userinfo ends (its "@"); npos when there is none.
std::size_t userinfoEnd(std::string_view url);
// The password redactPassword hides, as written; nothing when there is none.
std::optional<std::string> urlPassword(std::string_view url);

// Escapes one path segment: letters, digits, "-_.~" and "$&+:=@" stay,
// every other byte becomes "%XX" (upper-case hex).
std::string escapePathSegment(std::string_view s);

// Escapes a query component: space becomes "+", letters, digits and "-_.~"
// stay, every other byte becomes "%XX".
std::string escapeQueryComponent(std::string_view s);

// key=value pairs sorted by key, escaped, joined with "&".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);

// A reference (a redirect's Location) resolved against the URL it came
// from, as RFC 3986 says (5.2, strict, and 5.3); a path that would start
// with "//" without an authority is written "/.//", so that it stays a
// path. Spaces, control characters and bytes from 0x80 up are escaped
// first. Nothing when either does not parse.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// Decodes "%XX" escapes (either case of hex digit); nothing when an escape
// is cut short or not hexadecimal.
std::optional<std::string> unescapePercent(std::string_view s);

}  // namespace tl::http
