#include "base/format.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"openai", R"("openai")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x94", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x94\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                 // printable emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                              // format character
      {"\xe2\x80\xa8", R"("\u2028")"},                              // line separator
      {"\xee\x80\x80", R"("\ue000")"},                              // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                      // unassigned
      {"\xc2\x80", R"("\u0080")"},                                  // C1 control
      {"\xff", R"("\xff")"},                                        // invalid byte
      {"a\xe2\x82z", R"("a\xe2\x82z")"},                            // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(Quote, WorksInsideFormat) {
  EXPECT_EQ(fmt::format("got type={}", Quoted{"control.error"}), R"(got type="control.error")");
}

}  // namespace
}  // namespace tl
