// URLs: a parsed URL written back parses to the same parts; redaction hides
// a parsed password (the redacted text parses to the same URL with "***"
// for it) and leaves a URL without one as it was.
#include <string>
#include <tuple>

#include "fuzz.h"
#include "http/url.h"

using namespace tl;

namespace {

auto parts(const http::Url& u) {
  return std::tie(u.scheme, u.userinfo, u.host, u.port, u.hasAuthority, u.path, u.rawQuery, u.forceQuery, u.fragment);
}

// Checks redactPassword on a text that parses as u.
void checkRedaction(std::string_view text, const http::Url& u) {
  std::string red = http::redactPassword(text);
  auto colon = u.userinfo.find(':');
  if (colon == std::string::npos) {
    FUZZ_CHECK(red == text);
    return;
  }
  auto r = http::parseUrl(red);
  FUZZ_CHECK(r.has_value());
  http::Url want = u;
  want.userinfo = u.userinfo.substr(0, colon) + ":***";
  FUZZ_CHECK(parts(*r) == parts(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string red = http::redactPassword(in);  // any text: no crash
  auto u = http::parseUrl(in);
  if (!u) return 0;
  std::string back = u->toString();
  auto again = http::parseUrl(back);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(parts(*again) == parts(*u));
  FUZZ_CHECK(again->toString() == back);
  checkRedaction(in, *u);
  checkRedaction(back, *u);
  return 0;
}
