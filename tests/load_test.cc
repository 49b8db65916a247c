// The whole service under load, played against by the load program (its
// fake platform and model on an event loop of their own): thousands of
// turns at once on a few threads, and a stop while a thousand turns stream.
// The load program checks every fragment (once, in order, on its own
// thread) and exits non-zero on any broken rule; these tests look at its
// verdict and at the figures that are not timings. A soak of three short
// minutes runs its faults (tool calls, refused model calls, bus drops).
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
    // A slow build may read some requests only during the drain: those are
    // turned away at once, as restarting.
    long stopping = figure(r.out, R"(stop: turns: .* (\d+) with the error "openai: the service is stopping")");
    long away = c.extra.empty() ? 0 : figure(r.out, R"((\d+) requests that came during it were turned away)");
    EXPECT_EQ(stopping + away, 1000) << r.out;
    EXPECT_EQ(figure(r.out, R"((\d+) with neither \(stranded\))"), 0) << r.out;
  }
}

TEST(LoadTest, SoaksThreeShortMinutes) {
  // Three minutes of four seconds: twenty turns kept going, a tenth calling
  // a tool, one model call in a hundred refused, the bus dropped in every
  // minute. The load program requires every turn to end, nothing lost but
  // at a drop, and the service's memory, descriptors and threads flat.
  auto r = testing::runProcess({kLoad, "--soak", "3", "--minute-seconds", "4", "--turns", "20", "--fragments", "10",
                                "--rate", "10", kService},
                               {}, 120s);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and quarantine count in the resident size:
  // there the memory's drift alone may fail the soak.
  if (r.status != 0) {
    const std::regex rssOnly(R"(\nsoak: FAILED: RSS grew by [0-9.]+% over the second half \(at most 5%\)\n)");
    EXPECT_TRUE(std::regex_search(r.out, rssOnly)) << r.out << r.err;
  }
#else
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("soak: passed"), std::string::npos) << r.out;
#endif
  EXPECT_NE(r.out.find("checks                 ok"), std::string::npos) << r.out;
  for (int minute = 1; minute <= 3; ++minute) {
    EXPECT_EQ(figure(r.out, "minute +" + std::to_string(minute) + ":.* drops (\\d+)"), minute) << r.out;
  }
  EXPECT_EQ(figure(r.out, R"(\d+ connection\(s\), (\d+) dropped by the bus)"), 3) << r.out;
  // Every turn that started ended, one way or another.
  std::smatch m;
  const std::regex turns(R"((\d+) started: (\d+) ended with their end .*, (\d+) with an error change, )"
                         R"((\d+) lost their end change at a drop; (\d+) never ended)");
  ASSERT_TRUE(std::regex_search(r.out, m, turns)) << r.out;
  EXPECT_GT(std::stol(m[1].str()), 20) << r.out;
  EXPECT_EQ(std::stol(m[1].str()), std::stol(m[2].str()) + std::stol(m[3].str()) + std::stol(m[4].str())) << r.out;
  EXPECT_EQ(std::stol(m[5].str()), 0) << r.out;
  // The faults happened: tool calls answered by the REST API, refusals.
  EXPECT_GT(figure(r.out, R"((\d+) answered with a tool call)"), 0) << r.out;
  EXPECT_GT(figure(r.out, R"((\d+) refused with status 500)"), 0) << r.out;
  EXPECT_GT(figure(r.out, R"(positions (\d+))") + figure(r.out, R"(routes (\d+))"), 0) << r.out;
}

}  // namespace
}  // namespace tl
