/*
 * Stamps each message with the local time and writes it as a line to one shared descriptor,
 * standard error until it is replaced.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tl {

namespace {
std::atomic<int> gFd{2};
// Held for the whole write loop, so lines from several threads don't interleave and a descriptor
// swap falls between lines.
std::mutex gMu;

void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::string out;
  out.reserve(20 + message.size() + 1);
  int year = tm.tm_year + 1900;
  // put2 keeps only two digits, so 2024 goes out as 20, then 24.
  put2(out, year / 100);
  put2(out, year % 100);
  out.push_back('/');
  put2(out, tm.tm_mon + 1);
  out.push_back('/');
  put2(out, tm.tm_mday);
  out.push_back(' ');
  put2(out, tm.tm_hour);
  out.push_back(':');
  put2(out, tm.tm_min);
  out.push_back(':');
  put2(out, tm.tm_sec);
  out.push_back(' ');
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(gMu);
  int fd = gFd.load(std::memory_order_relaxed);
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write continues with the rest; an error other than EINTR drops what is left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Returns the previous descriptor, which stays open.
int setLogFd(int fd) {
  std::lock_guard lock(gMu);
  return gFd.exchange(fd);
}

}  // namespace tl
