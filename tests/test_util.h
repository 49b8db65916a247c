// Small helpers shared by the tests: polling a condition with a bound,
// reading a whole file, a temporary directory, captured log lines,
// environment variables restored on scope exit, running a process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tl::testing {

// Checks pred, then again every step until it holds; false when it still
// does not after the limit.
template <class Pred>
bool pollUntil(std::chrono::milliseconds limit, std::chrono::milliseconds step, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The contents of a file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A listening TCP socket on 127.0.0.1, on a port the system chooses (set
// in port); -1 when it cannot be made.
inline int listenOnLoopback(std::uint16_t& port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A flag that one thread sets and another waits for.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::steady_clock::duration d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tl-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Sends log lines to a temporary file while alive.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/tl-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    old_ = setLogFd(fd_);
  }
  ~LogCapture() {
    setLogFd(old_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const { return readWholeFile(path_); }
  // Waits until the captured text holds the part; false after the limit.
  bool waitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return pollUntil(limit, std::chrono::milliseconds(2), [&] { return text().find(part) != std::string::npos; });
  }
  // How many times the part occurs in the captured text.
  std::size_t count(const std::string& part) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + 1)) ++n;
    return n;
  }

 private:
  int fd_;
  int old_;
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
// Told after every change an EnvVar makes: for what the tests' libraries
// take from the environment once (tests/http_env.h).
inline std::function<void()>& envChanged() {
  static std::function<void()> hook;
  return hook;
}

class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
    if (envChanged()) envChanged()();
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
    if (envChanged()) envChanged()();
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the scope.
class WorkDir {
 public:
  explicit WorkDir(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~WorkDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The child's part of starting a program, after fork: standard input,
// output and error from the given descriptors (-1 keeps the inherited one),
// the working directory (none: the parent's), the environment variables,
// then the program; the child exits with 127 when any of it fails.
[[noreturn]] inline void execChild(const std::vector<std::string>& argv, int in, int out, int err,
                                   const std::filesystem::path& cwd,
                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with a bound; stdout and stderr are collected.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                                std::chrono::seconds bound = std::chrono::seconds(30)) {
  char outName[] = "/tmp/tl-out-XXXXXX";
  char errName[] = "/tmp/tl-err-XXXXXX";
  int outFd = ::mkstemp(outName);
  int errFd = ::mkstemp(errName);
  pid_t pid = ::fork();
  if (pid == 0) execChild(argv, -1, outFd, errFd, cwd);
  ProcessResult r;
  int st = 0;
  if (!pollUntil(bound, std::chrono::milliseconds(5), [&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readWholeFile(outName);
  r.err = readWholeFile(errName);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outName);
  ::unlink(errName);
  return r;
}

// A process started in the background, its standard error collected in a
// file; killed when the object goes if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
          const std::filesystem::path& cwd = {}) {
    char errName[] = "/tmp/tl-proc-XXXXXX";
    errFd_ = ::mkstemp(errName);
    errPath_ = errName;
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      execChild(argv, devnull, devnull, errFd_, cwd, env);
    }
  }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::seconds(10));
    }
    ::close(errFd_);
    ::unlink(errPath_.c_str());
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  std::string err() const { return readWholeFile(errPath_); }
  bool waitErr(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return pollUntil(limit, std::chrono::milliseconds(2), [&] { return err().find(part) != std::string::npos; });
  }
  // The exit status (or 128 + signal), or nothing when it still runs after the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    int st = 0;
    if (!pollUntil(limit, std::chrono::milliseconds(2), [&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; })) {
      return std::nullopt;
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string errPath_;
  std::optional<int> status_;
};

}  // namespace tl::testing
