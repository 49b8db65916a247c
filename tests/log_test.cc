/*
 * Checks the exact text of a log line and that lines from several threads stay whole. The fixture
 * pins the process's time zone to UTC around each test, so expected timestamps don't depend on the
 * machine. The concurrency test points the log at a pipe and parses what arrives.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tl {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) oldTz_ = tz;
    // Kept apart from oldTz_ because an empty TZ and an unset one must be restored differently.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string oldTz_;
  bool hadTz_ = false;
};

TEST_F(LogTest, LineFormat) {
  std::time_t t = 1257894000;  // 2009-11-10 23:00:00 UTC
  EXPECT_EQ(formatLogLine(t, "openai: starting"), "2009/11/10 23:00:00 openai: starting\n");
  EXPECT_EQ(formatLogLine(t, "already ended\n"), "2009/11/10 23:00:00 already ended\n");
  EXPECT_EQ(formatLogLine(t, ""), "2009/11/10 23:00:00 \n");
  // A message cannot start a line of its own: control characters are escaped.
  EXPECT_EQ(formatLogLine(t, "openai: turn a\n2009/11/10 23:00:00 forged\r\x1b[31m\tz\x7f\x01\n\n"),
            "2009/11/10 23:00:00 openai: turn a\\n2009/11/10 23:00:00 forged\\r\\x1b[31m\\tz\\x7f\\x01\\n\n");
  EXPECT_EQ(formatLogLine(1704067205, "x"), "2024/01/01 00:00:05 x\n");
}

TEST_F(LogTest, LocalTime) {
  // POSIX offsets count westward, so -02 is east: 23:00 UTC becomes 01:00 the next day.
  setenv("TZ", "XXX-02", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(formatLogLine(1257894000, "x"), "2009/11/11 01:00:00 x\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // Must drain while the writers run: 1600 lines of 324 bytes could fill the pipe and block them.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  int old = setLogFd(fds[1]);
  const int threads = 8, lines = 200;
  std::vector<std::thread> ws;
  for (int t = 0; t < threads; ++t) {
    ws.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) logf("w{} {}", t, body);
    });
  }
  for (auto& w : ws) w.join();
  setLogFd(old);
  // Closing the last write end gives the reader its end of file; without it, join() would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream in(got);
  std::string line;
  int count = 0;
  // One captured letter plus 299 repeats matches the 300-byte body, so any foreign byte fails the
  // line.
  std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w(\d) ([a-h])\2{299})");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 60);
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

}  // namespace
}  // namespace tl
