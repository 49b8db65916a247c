#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/redact.h"

namespace tl {

namespace {
std::atomic<int> gFd{2};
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
  // One message is one line: a line feed it ends with is the line's end;
  // every other control character is written escaped, so that nothing a
  // peer sends (a thread id, an error body) can start a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendEscapedControls(out, message);
  out.push_back('\n');
  return out;
}

void appendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(from));
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), redact(message));
  std::lock_guard lock(gMu);
  int fd = gFd.load(std::memory_order_relaxed);
  const char* p = line.data();
  std::size_t left = line.size();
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

int setLogFd(int fd) {
  std::lock_guard lock(gMu);
  return gFd.exchange(fd);
}

}  // namespace tl
