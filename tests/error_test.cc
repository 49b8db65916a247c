#include "base/error.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(Error, WrapAddsContextAndKeepsKind) {
  Error inner("context deadline exceeded", ErrorKind::DeadlineExceeded);
  Error e = inner.wrap("dial").wrap("connect");
  EXPECT_EQ(e.text(), "connect: dial: context deadline exceeded");
  EXPECT_TRUE(e.is(ErrorKind::DeadlineExceeded));

  Error status("GET /routes: status 503", ErrorKind::HttpStatus, 503);
  EXPECT_EQ(status.wrap("fetch").status(), 503);
}

TEST(Error, FailFormatsAndResultCarriesIt) {
  auto f = []() -> Result<int> { return fail("config line {}: {}", 3, "bad"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config line 3: bad");
  EXPECT_TRUE(r.error().is(ErrorKind::Other));
  EXPECT_EQ(fmt::format("x: {}", r.error()), "x: config line 3: bad");
}

}  // namespace
}  // namespace tl
