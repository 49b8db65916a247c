// The load program's Prometheus stand-in: one thread that asks the
// service's admin endpoint for /metrics every second over one keep-alive
// connection (dialled again when the service closes it), as a scraper
// would, and keeps what each answer cost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::load {

class Scraper {
 public:
  struct Stats {
    int scrapes = 0;  // whole 200 answers
    int failures = 0;
    std::uint64_t bytes = 0;             // bodies, in all
    std::vector<std::int64_t> latencyNs;  // request sent to answer read, each
  };

  Scraper(std::uint16_t port, std::chrono::milliseconds interval) : port_(port), interval_(interval) {}
  ~Scraper() { stop(); }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  void start();
  void stop();
  Stats stats() const;

 private:
  void run();

  const std::uint16_t port_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  Stats stats_;
};

}  // namespace tl::load
