#include "sim/nghttpx_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "sim/test_cert.h"

extern char** environ;

namespace tl::sim {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 10s;
constexpr auto kTermLimit = 5s;
constexpr int kAttempts = 5;

// What the access log holds per request: the client's port (one per
// connection), the protocol and the status.
constexpr const char* kAccessFormat = "$remote_port $alpn $status";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lastLines(const std::string& text, int n) {
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0 && n > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
    --n;
  }
  std::string_view rest(text);
  rest.remove_prefix(at == 0 ? 0 : at + 1);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  return rest.empty() ? "(empty)" : std::string(rest);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return "ended";
}

// A loopback port no one else gets for now: bound with SO_REUSEADDR and
// not listening, it is skipped by the kernel's choice of local ports for
// outgoing connections, while nghttpx (which binds with SO_REUSEADDR too)
// may bind and listen on it. -1 on failure.
int reservePort(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  std::istringstream in(slurp(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t k; in >> k;) kids.push_back(k);
  return kids;
}

// utime + stime from /proc/<pid>/stat, in seconds; 0 when it is gone.
double processCpuSeconds(pid_t pid) {
  const std::string s = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") " comes field 3, the state; utime and stime are fields 14 and 15.
  std::istringstream in(s.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && in >> field; ++i) {
  }
  double user = 0, system = 0;
  in >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

Result<std::unique_ptr<NghttpxFront>> NghttpxFront::create(std::uint16_t backendPort, const Options& options) {
  std::unique_ptr<NghttpxFront> front(new NghttpxFront());
  front->cert_ = std::make_unique<TestCert>();
  if (!front->cert_->ok()) return fail("nghttpx: no certificate");
  char dir[] = "/tmp/tl-nghttpx-XXXXXX";
  if (!::mkdtemp(dir)) return fail("nghttpx: cannot make a directory: {}", std::strerror(errno));
  front->dir_ = dir;
  front->logFile_ = options.logFile.empty() ? front->dir_ + "/error.log" : options.logFile;
  front->accessLog_ = front->dir_ + "/access.log";
  if (::access(options.binary.c_str(), X_OK) != 0) {
    return fail("nghttpx: cannot start {}: {}", options.binary, std::strerror(errno));
  }

  // A port taken by someone else between its reservation and nghttpx's
  // bind ends nghttpx at once: then again on another port.
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint16_t port = 0;
    const int reservation = reservePort(port);
    if (reservation < 0) return fail("nghttpx: no free port: {}", std::strerror(errno));
    const char* npnList = options.protocols == Protocols::H2 ? "h2,http/1.1" : "http/1.1";
    front->args_ = {
        options.binary,
        "--conf=/dev/null",  // not the system's /etc/nghttpx/nghttpx.conf
        fmt::format("--frontend=127.0.0.1,{}", port),
        fmt::format("--backend=127.0.0.1,{};;proto=http/1.1", backendPort),
        fmt::format("--npn-list={}", npnList),
        fmt::format("--frontend-http2-max-concurrent-streams={}", options.maxConcurrentStreams),
        // Default mode: one HTTP/1.1 backend connection per request in
        // flight, as many as there are (0: no limit).
        "--backend-connections-per-frontend=0",
        fmt::format("--workers={}", options.workers),
        "--no-ocsp",
        "--errorlog-file=" + front->logFile_,
        "--accesslog-file=" + front->accessLog_,
        std::string("--accesslog-format=") + kAccessFormat,
        front->cert_->keyFile(),
        front->cert_->certFile(),
    };
    std::vector<char*> argv;
    for (auto& a : front->args_) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Everything the child needs is made before fork: between fork and
    // exec it calls only what is safe in a copy of a threaded process.
    const int log =
        ::open(front->logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (attempt == 0 ? O_TRUNC : 0), 0644);
    if (log < 0) {
      ::close(reservation);
      return fail("nghttpx: cannot open {}: {}", front->logFile_, std::strerror(errno));
    }
    // The command line first, so that the log says what ran.
    std::string command = "nghttpx front:";
    for (const auto& a : front->args_) command += " " + a;
    command += "\n";
    [[maybe_unused]] const ssize_t written = ::write(log, command.data(), command.size());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(127);
      ::close_range(3, UINT_MAX, 0);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    const int forkErrno = errno;
    ::close(log);
    if (pid < 0) {
      ::close(reservation);
      return fail("nghttpx: cannot start {}: {}", options.binary, std::strerror(forkErrno));
    }
    front->pid_ = pid;
    front->exited_ = false;
    front->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    front->port_ = port;

    // Until it accepts and its worker process is there (the main process
    // listens first, then starts the worker, which serves what waits in
    // the backlog): the pidfd wakes the wait when it ends instead.
    const auto until = std::chrono::steady_clock::now() + kReadyLimit;
    bool ready = false, ended = false;
    while (!ready && !ended) {
      if (front->waitExit(10ms)) {
        ended = true;
      } else if (!childrenOf(pid).empty() && accepts(port)) {
        ready = true;
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      }
    }
    ::close(reservation);
    if (ready) return front;
    if (!ended) {
      ::kill(pid, SIGKILL);
      front->waitExit(kTermLimit);
      return fail("nghttpx: not listening on {} within {} s", port, kReadyLimit.count());
    }
    last = Error(fmt::format("nghttpx: {} before it listened on {}; its log: {}", describe(front->status_), port,
                             lastLines(slurp(front->logFile_), 3)));
    ::close(front->pidfd_);
    front->pidfd_ = -1;
    front->pid_ = -1;
  }
  return fail(last);
}

NghttpxFront::~NghttpxFront() {
  if (pid_ > 0 && !exited_) {
    // On SIGTERM the main process exits at once and its workers follow
    // when they see it gone: they are waited for too, through pidfds of
    // their own (they are not this process's children).
    std::vector<int> workers;
    for (pid_t k : childrenOf(pid_)) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, k, 0));
      if (fd >= 0) workers.push_back(fd);
    }
    ::kill(pid_, SIGTERM);
    if (!waitExit(kTermLimit)) {
      ::kill(pid_, SIGKILL);
      waitExit(kTermLimit);
    }
    const int limitMs = static_cast<int>(std::chrono::milliseconds(kTermLimit).count());
    for (int fd : workers) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::poll(&p, 1, limitMs);
      }
      ::close(fd);
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NghttpxFront::baseUrl() const { return fmt::format("https://127.0.0.1:{}", port_); }

const std::string& NghttpxFront::caFile() const { return cert_->caFile(); }

void NghttpxFront::gracefulStop() {
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGQUIT);
}

bool NghttpxFront::waitExit(std::chrono::milliseconds limit) {
  if (exited_) return true;
  if (pid_ <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    rusage ru{};
    const pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      exited_ = true;
      status_ = st;
      // Its own time and that of the workers it waited for.
      exitCpuSeconds_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No pidfd (an old kernel): look again in a moment.
      ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 10)));
    }
  }
}

double NghttpxFront::cpuSeconds() const {
  if (pid_ <= 0) return 0;
  if (exited_) return exitCpuSeconds_;
  double sum = processCpuSeconds(pid_);
  for (pid_t k : childrenOf(pid_)) sum += processCpuSeconds(k);
  return sum;
}

NghttpxFront::Served NghttpxFront::served() const {
  Served s;
  std::set<long> ports;
  std::istringstream in(slurp(accessLog_));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long port = 0;
    std::string alpn;
    if (!(fields >> port >> alpn)) continue;
    ++s.requests;
    if (alpn == "h2") {
      ++s.h2Requests;
    } else if (alpn == "http/1.1") {
      ++s.h1Requests;
    }
    ports.insert(port);
  }
  s.connections = static_cast<int>(ports.size());
  return s;
}

}  // namespace tl::sim
