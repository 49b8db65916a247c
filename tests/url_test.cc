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
      {"http://h:65535/", "scheme=http userinfo= host=h port=65535 authority=true path=/ query= fragment="},
      {"http://h:65536/", "ERR: parse \"http://h:65536/\": invalid port \":65536\" after host"},
      {"http://h:0000080/", "scheme=http userinfo= host=h port=0000080 authority=true path=/ query= fragment="},
      {"http://h:4294967376/", "ERR: parse \"http://h:4294967376/\": invalid port \":4294967376\" after host"},
      // A password holding "/", "?" or "#" cuts the authority short: the
      // error shows neither the text nor the piece that failed.
      {"http://user:Pw1Head/Pw1Tail@proxy:3128", "ERR: parse \"http://user:***@proxy:3128\": invalid port after host"},
      {"http://user:Pw1Head?Pw1Tail@proxy:3128", "ERR: parse \"http://user:***@proxy:3128\": invalid port after host"},
      {"http://user:Pw1Head#Pw1Tail@proxy:3128", "ERR: parse \"http://user:***@proxy:3128\": invalid port after host"},
      {"http://user:Pw1Head/%zz@proxy/", "ERR: parse \"http://user:***@proxy/\": invalid port after host"},
      {"http://user:Pw1@proxy/%zz", "ERR: parse \"http://user:***@proxy/%zz\": invalid URL escape"},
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
      // An authority that does not parse: everything up to the last "@"
      // is the userinfo.
      {"http://user:Pw1Head/Pw1Tail@proxy:3128/", "http://user:***@proxy:3128/"},
      {"http://user:Pw1Head?Pw1Tail@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:Pw1Head#Pw1Tail@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:a/b@c/d@proxy:3128", "http://user:***@proxy:3128"},
      {"https://user:Pw1/x@[::1", "https://user:***@[::1"},
      {"http://h:8x/a@b", "http://h:***@b"},  // no password, but nothing is known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::redactPassword(c.in), c.want) << c.in;
    // The password hidden is the one registered as a secret.
    auto password = http::urlPassword(c.in);
    std::string hidden = c.in;
    if (password) hidden.replace(hidden.find(*password, hidden.find("//")), password->size(), "***");
    EXPECT_EQ(hidden, c.want) << c.in;
  }
}

// RFC 3986, 5.4: every example, normal and abnormal (strict), against its
// base; and paths that would read as an authority stay paths.
TEST(Url, ResolveReference) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(http::resolveReference(base, ref).value_or("ERR"), want) << ref;

  const std::tuple<std::string, std::string, std::string> corners[] = {
      {"a:/b", "a:/.//b:c", "a:/.//b:c"},
      {"https://h/p", "https:/.//other.example/x", "https:/.//other.example/x"},
      {"https://h/p", "/.//other.example/x", "https://h//other.example/x"},
      {"https://h", "x", "https://h/x"},
      {"https://h/a b", "c d", "https://h/c%20d"},
  };
  for (const auto& [from, ref, want] : corners) {
    EXPECT_EQ(http::resolveReference(from, ref).value_or("ERR"), want) << from << " + " << ref;
  }
  // Where a path that starts with "//" goes: nowhere, not to a host.
  auto odd = http::parseUrl("https:/.//other.example/x");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->host, "");
}

}  // namespace
}  // namespace tl
