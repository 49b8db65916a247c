// The whole service under load, played against by the load program (its
// fake platform and model on an event loop of their own): thousands of
// turns at once on a few threads, and a stop while a thousand turns stream.
// The load program checks every fragment (once, in order, on its own
// thread) and exits non-zero on any broken rule; these tests look at its
// verdict and at the figures that are not timings.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

const std::string kService = TL_OPENAI_BIN;
const std::string kLoad = TL_LOADTEST_BIN;

// The number after a label in the load program's report, or -1.
long figure(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  return std::stol(m[1].str());
}

TEST(LoadTest, TwoThousandTurnsAtOnceOnAFewThreads) {
  auto r = testing::runProcess({kLoad, "--turns", "2000", "--fragments", "5", "--rate", "5", "--grid", "--timeout",
                                "120", kService},
                               {}, 180s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("turns                  2000 (2000 ended)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("checks                 ok"), std::string::npos) << r.out;
  // One loop thread, the name resolver's and the work pool's at most.
  long threads = figure(r.out, R"(service threads\s+max (\d+))");
  EXPECT_GE(threads, 1) << r.out;
  EXPECT_LE(threads, 4) << r.out;
}

TEST(LoadTest, StopsWhileAThousandTurnsStream) {
  // The streams would last 20 s; the stop comes after 2. The load program
  // requires exit status 0 within a second of SIGTERM (with a grace: the
  // grace and a second), "openai: stopped" as the last line of the log,
  // and every turn's end or error change. A grace of one second changes
  // nothing for streams that outlast it, but that it comes first: every
  // turn still gets the stopping error.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"at once", {}},
      {"after a grace", {"--grace", "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kLoad, "--turns", "1000", "--fragments", "100", "--rate", "5", "--grid",
                                     "--stop-after", "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(kService);
    auto r = testing::runProcess(args, {}, 180s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stop: exit status 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stop: log ends with \"openai: stopped\""), std::string::npos) << r.out;
    EXPECT_EQ(figure(r.out, R"(stop: turns: .* (\d+) with the error "openai: the service is stopping")"), 1000)
        << r.out;
    EXPECT_EQ(figure(r.out, R"((\d+) with neither \(stranded\))"), 0) << r.out;
  }
}

}  // namespace
}  // namespace tl
