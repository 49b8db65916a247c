/*
 * Counts a process's connections to one port by matching two lists of socket inodes: the kernel's
 * netlink dump for that port and the links in the process's /proc fd directory. sample times a
 * call to count, which runs query and calls readFiles only when an inode is in neither remembered
 * set. A failed query closes the netlink socket, and later samples then fail straight away.
 */
#include "sim/load_sockets.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tl::load {

namespace {

// Every state a socket with an owner can be in but listening (and the
// server side's handshakes and time-wait, which have no owner).
constexpr std::uint32_t kStates =
    ((1u << (TCP_CLOSING + 1)) - 1) & ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT) | (1u << TCP_SYN_RECV));

// The request: a dump of IPv4 TCP sockets with a filter the kernel runs,
// "remote port >= P and remote port <= P" (each test jumps past the end,
// which rejects, when it fails).
struct DiagRequest {
  // Sent to the kernel as raw bytes, so the members must follow one another without padding, which
  // the assertion below checks.
  nlmsghdr header;
  inet_diag_req_v2 req;
  nlattr filterAttr;
  inet_diag_bc_op filter[4];
};
static_assert(sizeof(DiagRequest) ==
              sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + sizeof(nlattr) + 4 * sizeof(inet_diag_bc_op));

double threadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

ConnectionCounter::ConnectionCounter(pid_t pid, std::uint16_t remotePort) : pid_(pid), port_(remotePort) {
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ok_ = fd_ >= 0;
}

ConnectionCounter::~ConnectionCounter() {
  if (fd_ >= 0) ::close(fd_);
}

bool ConnectionCounter::query(std::unordered_set<std::uint32_t>& inodes) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.req.sdiag_family = AF_INET;
  r.req.sdiag_protocol = IPPROTO_TCP;
  r.req.idiag_states = kStates;
  r.filterAttr.nla_type = INET_DIAG_REQ_BYTECODE;
  r.filterAttr.nla_len = static_cast<std::uint16_t>(sizeof(nlattr) + sizeof r.filter);
  constexpr auto kOp = static_cast<unsigned char>(sizeof(inet_diag_bc_op));
  // Jumps are in bytes from the current test, and each test fills two entries of 4 bytes, the
  // second holding the port. Passing jumps 8, to the next test or the exact end at 16, which
  // accepts. Failing jumps 20 from offset 0 or 12 from offset 8, both to 20, beyond the end.
  r.filter[0] = {INET_DIAG_BC_D_GE, 2 * kOp, 5 * kOp};
  r.filter[1] = {0, 0, port_};
  r.filter[2] = {INET_DIAG_BC_D_LE, 2 * kOp, 3 * kOp};
  r.filter[3] = {0, 0, port_};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof r)) {
    return false;
  }
  // Aligned because the bytes are read in place as netlink headers.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The dump can span several datagrams, so only this message, not an empty or short read,
      // means the list is whole.
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Inode 0 means that no open file stands behind the socket, so it could not be matched to a
      // process.
      if (m->idiag_inode != 0) inodes.insert(m->idiag_inode);
    }
  }
}

void ConnectionCounter::readFiles() {
  files_.clear();
  const std::string dir = fmt::format("/proc/{}/fd", pid_);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  char link[64];
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    // Links look like "socket:[12345]"; files, pipes and descriptors closed since the listing are
    // skipped.
    if (n <= static_cast<ssize_t>(kSocket.size()) || std::string_view(link, kSocket.size()) != kSocket) continue;
    link[n] = '\0';
    files_.insert(static_cast<std::uint32_t>(std::strtoul(link + kSocket.size(), nullptr, 10)));
  }
  ::closedir(d);
}

// Thread CPU time leaves out waiting, and failed samples are charged too.
bool ConnectionCounter::sample() {
  if (fd_ < 0) return false;
  const double cpu0 = threadCpuNow();
  const bool ok = count();
  cpuSeconds_ += threadCpuNow() - cpu0;
  return ok;
}

bool ConnectionCounter::count() {
  listed_.clear();
  if (!query(listed_)) {
    // What is left of the answer would be read as the next one's: no more.
    ok_ = false;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  bool unknown = false;
  // One unknown inode is enough to need a fresh reading. With 11, 12 and 13 listed, 11 in files_
  // and 12 in foreign_, it is 13 that causes it.
  for (std::uint32_t ino : listed_) {
    if (!files_.contains(ino) && !foreign_.contains(ino)) {
      unknown = true;
      break;
    }
  }
  if (unknown) {
    readFiles();
    for (std::uint32_t ino : listed_) {
      // Remembering other processes' sockets keeps them from forcing a new reading at every
      // sample.
      if (!files_.contains(ino)) foreign_.insert(ino);
    }
  }
  now_ = 0;
  for (std::uint32_t ino : listed_) {
    // files_ may still name sockets closed since it was read, so the count goes through the
    // kernel's current list.
    if (!files_.contains(ino)) continue;
    ++now_;
    seen_.insert(ino);
  }
  if (now_ > peak_) peak_ = now_;
  return true;
}

}  // namespace tl::load
