/*
 * Starts the service as a child process, waits for it and reads what it, this process and the
 * machine consume. spawnService returns a Child with a pidfd; waitChild polls that descriptor,
 * reaps the process once and stores its status and usage in the Child, and shellStatus and
 * describeStatus turn the status into a number or text. The /proc readers share slurp, where a
 * file that cannot be opened reads as empty text, so they return defaults or zeros instead of an
 * error.
 */
#include "sim/load_proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tl::load {

namespace {

// A whole small file (a /proc entry), or "".
std::string slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s;
  char buf[4096];
  for (;;) {
    // Reads until the end because /proc files report a size of 0. An error also ends the loop, and
    // what was read so far is returned.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// Keys start with a newline so that they match only at the start of a line. strtol skips the
// blanks and stops at the unit: "\nVmRSS:\t 5120 kB" gives 5120. It reads on past the view's
// pointer, so s must come from a null-terminated string. A missing key gives -1.
long statusField(std::string_view s, std::string_view key) {
  auto p = s.find(key);
  if (p == std::string_view::npos) return -1;
  return std::strtol(s.data() + p + key.size(), nullptr, 10);
}

}  // namespace

// Connects with a blocking socket that the caller must close; any failure gives -1.
int dialLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint64_t raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Read again, so that the result is the limit in force even if raising it failed.
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

ProcStatus readStatus(const std::string& pid) {
  std::string s = slurp("/proc/" + pid + "/status");
  ProcStatus st;
  if (s.empty()) return st;
  st.rssKb = statusField(s, "\nVmRSS:");
  st.hwmKb = statusField(s, "\nVmHWM:");
  st.threads = static_cast<int>(statusField(s, "\nThreads:"));
  return st;
}

int openFiles(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out "." and ".."; the other names are one per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

double procCpuSeconds(pid_t pid) {
  std::string s = slurp(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or a ")", so fields are
  // counted from the last one.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") ": state is field 3; utime and stime are fields 14 and 15.
  const char* p = s.c_str() + close + 2;
  // Steps over 11 spaces, from field 3 to field 14.
  for (int field = 3; field < 14 && *p; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return 0;
    ++p;
  }
  char* end = nullptr;
  double ut = std::strtod(p, &end);
  double stime = std::strtod(end, nullptr);
  // Both values are in clock ticks: at 100 per second, 250 + 50 ticks are 3 seconds.
  return (ut + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The thread must not have been joined yet, as its id is no longer valid after that. Gives 0 if it
// has no clock to read.
double threadCpuSeconds(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The first two numbers are nanoseconds spent on a CPU and waiting for one. The path lies under
// /proc/self, so tid must be a thread of this process.
SchedStat readSchedStat(pid_t tid) {
  SchedStat st;
  const std::string s = slurp(fmt::format("/proc/self/task/{}/schedstat", tid));
  char* end = nullptr;
  st.running = std::strtod(s.c_str(), &end) / 1e9;
  st.waiting = std::strtod(end, nullptr) / 1e9;
  return st;
}

// The counts are in clock ticks since boot, so a load figure needs the difference of two readings.
MachineCpu readMachineCpu() {
  MachineCpu m;
  const std::string s = slurp("/proc/stat");
  if (!s.starts_with("cpu ")) return m;
  const char* p = s.c_str() + 4;
  double v[10] = {};
  for (double& x : v) {
    char* end = nullptr;
    x = std::strtod(p, &end);
    // A kernel that reports fewer columns ends the loop here, and the remaining values stay 0.
    if (end == p) break;
    p = end;
  }
  // user nice system idle iowait irq softirq steal guest guest_nice
  for (int i = 0; i < 8; ++i) m.total += v[i];
  m.busy = m.total - v[3] - v[4];
  m.softirq = v[6];
  m.cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return m;
}

std::optional<Child> spawnService(const std::string& bin, const std::string& cfg, const std::string& log,
                                  const std::string& modelBaseUrl, const std::string& caFile, std::string* error) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    std::string lower(name);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Inherited settings are dropped, not just overridden: with two entries of one name, getenv
    // finds the first, which would be the old one. Proxy names are compared in lower case as both
    // spellings are in use.
    if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" || lower == "no_proxy" ||
        name == "OPENAI_BASE_URL" || name == "OPENAI_API_KEY" ||
        (!caFile.empty() && (name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR"))) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("OPENAI_BASE_URL=" + modelBaseUrl);
  if (!caFile.empty()) env.push_back("SSL_CERT_FILE=" + caFile);
  env.push_back("NO_PROXY=127.0.0.1,localhost");
  env.push_back("no_proxy=127.0.0.1,localhost");
  std::vector<char*> envp;
  // These point into env's strings, so env must not change from here until the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = bin, a1 = "-config", a2 = cfg;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard output shares the descriptor opened for standard error, and with it the file offset,
  // so neither overwrites the other in the log.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  // Ignored signals and the signal mask survive an exec. Without this reset the child would
  // inherit whatever this process has set for SIGPIPE and its mask.
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Child c;
  // Returns the error number itself and need not set errno, so rc goes to strerror. bin is used as
  // a path and not looked up in PATH.
  int rc = posix_spawn(&c.pid, bin.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = fmt::format("cannot start {}: {}", bin, std::strerror(rc));
    return std::nullopt;
  }
  // The child has not been reaped yet, so its pid cannot have been reused. If this fails, the
  // child is killed and reaped, since the caller gets no handle to it.
  c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  if (c.pidfd < 0) {
    if (error) *error = fmt::format("pidfd_open: {}", std::strerror(errno));
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    return std::nullopt;
  }
  return c;
}

// Returns true once the child is reaped, and at once on later calls. A pidfd becomes readable when
// its process ends, which gives the wait a time limit; a limit of 0 only checks.
bool waitChild(Child& c, std::chrono::milliseconds limit) {
  if (c.exited) return true;
  pollfd p{c.pidfd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  int st = 0;
  rusage ru{};
  // wait4 reaps the child and returns its resource usage in one step; after this its /proc entry
  // is gone.
  if (::wait4(c.pid, &st, WNOHANG, &ru) != c.pid) return false;
  c.exited = true;
  c.status = st;
  c.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.maxRssKb = ru.ru_maxrss;
  ::close(c.pidfd);
  c.pidfd = -1;
  return true;
}

int shellStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "unknown";
}

std::string readFile(const std::string& path) { return slurp(path); }

std::string tailFile(const std::string& path, int lines) {
  const std::string s = slurp(path);
  std::vector<std::string_view> all;
  std::string_view rest(s);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    all.push_back(rest.substr(0, nl));
    // The last line may lack its newline, and then the rest is used up whole. A final newline does
    // not add an empty line.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string out;
  // Starts so that the last `lines` entries remain: with 10 lines and a limit of 3 it begins at
  // index 7, and a shorter file is taken from the start.
  for (std::size_t i = all.size() > static_cast<std::size_t>(lines) ? all.size() - static_cast<std::size_t>(lines) : 0;
       i < all.size(); ++i) {
    out.append(all[i]);
    out.push_back('\n');
  }
  return out.empty() ? "(empty)\n" : out;
}

}  // namespace tl::load
