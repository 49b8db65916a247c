// The TCP connections one process holds to one port on loopback, counted
// at each sample: the kernel lists the IPv4 TCP sockets with that remote
// port (sock_diag over netlink, filtered by the kernel), and those whose
// inodes are among the process's open files are its connections. The
// process's files are read again only when a socket the counter has not
// met yet shows up. A sample costs a few milliseconds however few sockets
// match: the kernel walks its whole table of connections for it. Used from
// one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_set>

namespace tl::load {

class ConnectionCounter {
 public:
  ConnectionCounter(pid_t pid, std::uint16_t remotePort);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // Counts the connections now; false when the kernel could not be asked
  // (then this one and every later one).
  bool sample();

  bool ok() const { return ok_; }  // every sample so far succeeded
  int now() const { return now_; }
  int peak() const { return peak_; }
  // Connections met in any sample: every one that lived across a sample.
  std::int64_t seen() const { return static_cast<std::int64_t>(seen_.size()); }
  // The CPU time the samples took (of the thread that took them), seconds.
  double cpuSeconds() const { return cpuSeconds_; }

 private:
  bool count();
  bool query(std::unordered_set<std::uint32_t>& inodes);
  void readFiles();

  pid_t pid_;
  std::uint16_t port_;
  int fd_ = -1;
  bool ok_ = true;
  int now_ = 0;
  int peak_ = 0;
  double cpuSeconds_ = 0;
  std::unordered_set<std::uint32_t> files_;    // socket inodes among the process's files, as last read
  std::unordered_set<std::uint32_t> foreign_;  // sockets of other processes
  std::unordered_set<std::uint32_t> seen_;
  std::unordered_set<std::uint32_t> listed_;  // scratch: this sample's sockets
};

}  // namespace tl::load
