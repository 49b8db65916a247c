/*
 * Pins down the error type and the Result built on it. An Error carries text, a kind and possibly
 * a status, and wrapping changes only the text. Result must stay interchangeable with
 * std::expected, so the last test goes through construction, conversion, comparison and
 * assignment.
 */
#include "base/error.h"

#include <expected>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(Error, WrapAddsContextAndKeepsKind) {
  Error inner("context deadline exceeded", ErrorKind::DeadlineExceeded);
  // Each wrap puts its word in front, so the last one applied, "connect", reads first.
  Error e = inner.wrap("dial").wrap("connect");
  EXPECT_EQ(e.text(), "connect: dial: context deadline exceeded");
  EXPECT_TRUE(e.is(ErrorKind::DeadlineExceeded));

  Error status("GET /routes: status 503", ErrorKind::HttpStatus, 503);
  // The numeric status survives wrapping just as the kind does.
  EXPECT_EQ(status.wrap("fetch").status(), 503);
}

TEST(Error, FailFormatsAndResultCarriesIt) {
  auto f = []() -> Result<int> { return fail("config line {}: {}", 3, "bad"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config line 3: bad");
  // An error made by fail has no specific kind unless one is given.
  EXPECT_TRUE(r.error().is(ErrorKind::Other));
  EXPECT_EQ(fmt::format("x: {}", r.error()), "x: config line 3: bad");
}

// Result adds [[nodiscard]] to std::expected and nothing else: every way
// of making, converting and comparing one works as it does there.
TEST(Error, ResultIsAnExpected) {
  static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
  static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);

  EXPECT_TRUE(Result<void>{});
  // Default construction holds a value, here a zero int, not an error.
  EXPECT_EQ(Result<int>{}, 0);
  EXPECT_EQ(Result<int>(7), 7);
  EXPECT_NE(Result<int>(7), 8);

  Result<int> failed = fail("no {}", "luck");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no luck");

  const std::expected<std::string, Error> plainValue("text"), plainError(Unexpected(Error("gone")));
  // Copies from plain std::expected objects, one holding a value and one an error, must keep
  // whichever side is set.
  Result<std::string> fromValue = plainValue, fromError = plainError;
  EXPECT_EQ(fromValue, "text");
  EXPECT_EQ(fromError.error().text(), "gone");
  Result<std::string> moved = std::expected<std::string, Error>("moved");
  EXPECT_EQ(*moved, "moved");

  // From a Result of another value type, as std::expected converts.
  Result<std::string> widened = Result<const char*>("wide");
  // The const char* has become a std::string on the way; the error case below passes its Error
  // through.
  EXPECT_EQ(widened, "wide");
  Result<std::string> widenedError = Result<const char*>(Unexpected(Error("narrow")));
  EXPECT_EQ(widenedError.error().text(), "narrow");

  Result<std::string> assigned;
  // Assignment may switch a Result from value to error, and the next one switches it back.
  assigned = Unexpected(Error("later"));
  EXPECT_EQ(assigned.error().text(), "later");
  assigned = "again";
  EXPECT_EQ(assigned.value_or("none"), "again");
}

}  // namespace
}  // namespace tl
