// The process-wide logger: standard error, one line per call, each line
// "YYYY/MM/DD HH:MM:SS message" in local time, written with one write so
// that lines of different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tl {

// Writes one line, with the process's secrets hidden (base/redact.h); a
// newline is added when the message has none.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The line as it is written for a message at a given time: control
// characters in the message are escaped (\n, \r, \t, \x1b, ...), except a
// line feed that ends it.
std::string formatLogLine(std::time_t when, std::string_view message);

// Appends text with its control characters escaped as in a log line.
void appendEscapedControls(std::string& out, std::string_view text);

// Sends log lines to another descriptor (tests); returns the previous one.
int setLogFd(int fd);

}  // namespace tl
