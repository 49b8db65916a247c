// The processes of a load run: the service started with its own log and
// waited for with bounds, and what /proc and getrusage tell about it and
// about the load program itself; and the blocking loopback dial of the
// program's own clients.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tl::load {

// A blocking TCP connection to 127.0.0.1:port, or -1.
int dialLoopback(std::uint16_t port);

// Raises the open-file limit to the hard limit (children inherit it);
// returns the limit now in force.
std::uint64_t raiseFileLimit();

struct ProcStatus {
  long rssKb = -1;  // VmRSS
  long hwmKb = -1;  // VmHWM, the peak
  int threads = -1;
};

// From /proc/<pid>/status; pid "self" for this process.
ProcStatus readStatus(const std::string& pid);
// How many descriptors the process has open (/proc/<pid>/fd), or -1.
int openFiles(pid_t pid);
// utime + stime from /proc/<pid>/stat, in seconds.
double procCpuSeconds(pid_t pid);
// This process's user + system time (all threads), in seconds.
double selfCpuSeconds();
// One thread's CPU time, in seconds.
double threadCpuSeconds(pthread_t t);

// A thread's scheduler figures from /proc/self/task/<tid>/schedstat:
// time on a CPU and time runnable but waiting for one, in seconds.
struct SchedStat {
  double running = 0, waiting = 0;
};
SchedStat readSchedStat(pid_t tid);

// The whole machine's CPU time from /proc/stat, in clock ticks: busy
// (everything but idle and iowait; softirq included, which no process is
// charged with) and the softirq part alone.
struct MachineCpu {
  double busy = 0, softirq = 0, total = 0;
  int cpus = 1;
};
MachineCpu readMachineCpu();

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the process has ended
  bool exited = false;
  int status = 0;          // as waitpid gives it
  double cpuSeconds = -1;  // once ended: user + system time over its whole life
  long maxRssKb = -1;      // once ended: its peak RSS
};

// Starts `bin -config cfg` with stdout and stderr to log, the model base URL
// in OPENAI_BASE_URL and no proxy, SIGPIPE at its default; with a CA file,
// SSL_CERT_FILE names it (and SSL_CERT_DIR is dropped).
std::optional<Child> spawnService(const std::string& bin, const std::string& cfg, const std::string& log,
                                  const std::string& modelBaseUrl, const std::string& caFile, std::string* error);
// Whether the child has ended (collecting its status and resource use),
// waiting at most limit.
bool waitChild(Child& c, std::chrono::milliseconds limit);
// The exit status, or 128 + the signal, as a shell shows it.
int shellStatus(int status);
std::string describeStatus(int status);

// The last lines of a file.
std::string tailFile(const std::string& path, int lines);
// A whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace tl::load
