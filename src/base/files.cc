/*
 * Reads whole files into strings through POSIX descriptors and turns system errors into Error
 * values that name the path. Both file readers open through openWith, collect the bytes in
 * readUpTo and close the descriptor themselves. A caller of openRead owns the descriptor, since
 * readAll leaves it open.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tl {

std::string errnoText(int err) {
  char buf[256];
  // The returned pointer is what counts: this form of strerror_r may give a static text and leave
  // buf untouched.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

Result<int> openWith(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because formatting the message may change errno.
    int e = errno;
    return Unexpected(Error(fmt::format("open {}: {}", path, errnoText(e)),
                            e == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
  }
  return fd;
}

// Reads to the end, failing once more than maxBytes have come.
Result<std::string> readUpTo(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Unexpected(Error(fmt::format("read {}: {}", path, errnoText(e))));
    }
    if (n == 0) return out;
    // Tested before the append, so out never exceeds maxBytes; a file of exactly maxBytes passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail("read {}: larger than {} bytes", path, maxBytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<int> openRead(const std::string& path) { return openWith(path, 0); }

Result<std::string> readAll(int fd, const std::string& path) {
  return readUpTo(fd, path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang before fstat could turn it
  // down.
  auto fd = openWith(path, O_NONBLOCK | O_NOCTTY);
  if (!fd) return Unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return fail("open {}: not a regular file", path);
  }
  auto data = readUpTo(*fd, path, maxBytes);
  ::close(*fd);
  return data;
}

Result<std::string> readFile(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) return Unexpected(fd.error());
  auto data = readAll(*fd, path);
  ::close(*fd);
  return data;
}

}  // namespace tl
