/*
 * Fetches /metrics at a fixed pace on a thread of its own and records size and latency. The thread
 * keeps one connection across requests and drops it after a failure, so the next round dials
 * again. Results are shared under a mutex, so stats may be called during the run, while an atomic
 * flag ends the loop.
 */
#include "sim/load_scrape.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "sim/load_proc.h"

namespace tl::load {

namespace {

// A loopback connection whose reads and writes give up after 5 s, or -1.
int dialWithTimeouts(std::uint16_t port) {
  int fd = dialLoopback(port);
  if (fd < 0) return -1;
  // The bound holds for each single send or receive, not for a whole answer.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// One GET /metrics on the connection: the body's size, or -1 when the
// answer is not a whole 200 (the connection is then dropped).
long scrape(int fd) {
  static constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) return -1;
  std::string data;
  char buf[16384];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (!data.starts_with("HTTP/1.1 200")) return -1;
  auto at = data.find("Content-Length: ");
  // A match beyond the head would be text in the body, not a header.
  if (at == std::string::npos || at > headEnd) return -1;
  const std::size_t length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
  // The blank line's 4 bytes count too: a head ending at 120 with a length of 5000 needs 5124
  // bytes. Reading them all leaves the connection ready for the next request.
  const std::size_t want = headEnd + 4 + length;
  while (data.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return static_cast<long>(length);
}

}  // namespace

void Scraper::start() { thread_ = std::thread([this] { run(); }); }

// Returns after the request in progress, if there is one, and a nap of at most 10 ms.
void Scraper::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

Scraper::Stats Scraper::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Scraper::run() {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  auto next = Clock::now();
  while (!stop_) {
    if (fd < 0) fd = dialWithTimeouts(port_);
    // Taken after dialling, so latency covers the request and answer alone.
    const auto sent = Clock::now();
    const long bytes = fd < 0 ? -1 : scrape(fd);
    const auto took = Clock::now() - sent;
    {
      std::lock_guard lock(mu_);
      if (bytes < 0) {
        ++stats_.failures;
      } else {
        ++stats_.scrapes;
        stats_.bytes += static_cast<std::uint64_t>(bytes);
        stats_.latencyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
      }
    }
    if (bytes < 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    // Counted from the previous due time, not from now, so the pace does not drift; after a slow
    // answer, overdue rounds follow at once.
    next += interval_;
    while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace tl::load
