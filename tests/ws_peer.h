// The `ws` package's WebSocket server (tests/node/ws_server.js) as a real
// peer on loopback: a node process started with fork and exec, over plain
// TCP or TLS with a test certificate, whose events the test reads as lines.
// It gets SIGTERM when the object goes, and SIGKILL with the test process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::testing {

class WsPeer {
 public:
  // Starts the server (TLS with cert and key when given) and waits up to
  // 20 s for its port; port() is 0 when it did not start.
  explicit WsPeer(const std::string& certFile = "", const std::string& keyFile = "",
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string script = std::string(TL_NODE_DIR) + "/ws_server.js";
    std::vector<std::string> args = {"node", script};
    if (!certFile.empty()) args.insert(args.end(), {"--tls", certFile, keyFile});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] { readLines(); });
    auto line = waitFor("listening ", std::chrono::seconds(20));
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
  }

  ~WsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // The first line starting with prefix, waiting for it up to limit; empty
  // when none came.
  std::string waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Waits until at least n lines start with prefix; returns them all.
  std::vector<std::string> waitCount(const std::string& prefix, std::size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::vector<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      found.clear();
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) found.push_back(l);
      }
      return found.size() >= n || ended_;
    });
    return found;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void readLines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace tl::testing
