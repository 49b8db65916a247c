#include "http/url.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tl {
namespace {

// A parsed URL as one line of its parts, for comparing whole tables.
std::string parts(const http::Url& u) {
  return fmt::format("scheme={} userinfo={} host={} port={} authority={} path={} query={}{} fragment={}", u.scheme,
                     u.userinfo, u.host, u.port, u.hasAuthority, u.path, u.rawQuery, u.forceQuery ? " (forced)" : "",
                     u.fragment);
}

TEST(Url, ParseAndWriteBack) {
  struct Case {
    std::string in;
    std::string want;  // the parts, or "ERR: " and the error text
  };
  const Case cases[] = {
      {"https://user:pass@Example.com:8443/a/b?x=1#frag",
       "scheme=https userinfo=user:pass host=Example.com port=8443 authority=true path=/a/b query=x=1 fragment=frag"},
      {"WS://[::1]:8080/ws?",
       "scheme=ws userinfo= host=::1 port=8080 authority=true path=/ws query= (forced) fragment="},
      {"//u:p@h/x", "scheme= userinfo=u:p host=h port= authority=true path=/x query= fragment="},
      {"/routes?q=1", "scheme= userinfo= host= port= authority=false path=/routes query=q=1 fragment="},
      {"mailto:a@b", "scheme=mailto userinfo= host= port= authority=false path=a@b query= fragment="},
      {"http://[fe80::1]", "scheme=http userinfo= host=fe80::1 port= authority=true path= query= fragment="},
      {"http://h:/p", "scheme=http userinfo= host=h port= authority=true path=/p query= fragment="},
      {"://x", "ERR: parse \"://x\": missing protocol scheme"},
      {"http://h:8x", "ERR: parse \"http://h:8x\": invalid port \":8x\" after host"},
      {"http://[::1", "ERR: parse \"http://[::1\": missing ']' in host"},
      {"http://h/%zz", "ERR: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      // Only a host in brackets holds a colon, and brackets only enclose a
      // host: either would write back as a URL that does not parse.
      {"http://a]:b:1/", "ERR: parse \"http://a]:b:1/\": invalid port \":b:1\" after host"},
      {"http://a:b:1/", "ERR: parse \"http://a:b:1/\": invalid port \":b:1\" after host"},
      {"http://a]/", "ERR: parse \"http://a]/\": invalid character \"]\" in host name"},
      {"//[[a]/", "ERR: parse \"//[[a]/\": invalid character \"[\" in host name"},
  };
  for (const auto& c : cases) {
    auto u = http::parseUrl(c.in);
    EXPECT_EQ(u ? parts(*u) : "ERR: " + u.error().text(), c.want) << c.in;
    if (!u) continue;
    auto again = http::parseUrl(u->toString());
    ASSERT_TRUE(again) << u->toString();
    EXPECT_EQ(parts(*again), parts(*u)) << u->toString();
  }
}

TEST(Url, RedactPassword) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://u@h/p", "http://u@h/p"},
      {"https://u:p@h:1/a@b?c", "https://u:***@h:1/a@b?c"},
      {"/routes", "/routes"},
      {"//u:p@h/x", "//u:***@h/x"},  // no scheme: the authority all the same
      {"//u:p:q@h", "//u:***@h"},
      {"http://u:p@h:bad", "http://u:***@h:bad"},  // redacted also when the URL does not parse
      {"x?y://u:p@h", "x?y://u:p@h"},              // in a query: no authority, no password
      {"a b://u:p@h", "a b://u:p@h"},
      {"ftp://h/u:p@x", "ftp://h/u:p@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redactPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tl
