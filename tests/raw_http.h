// A bare HTTP/1.1 client over a blocking loopback socket, for tests that
// must send exactly what they want (half a request, huge headers) and see
// exactly what comes back, including the connection closing. Every read
// and write is bounded by the socket's timeouts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tl::testing {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int timeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes (true) or the timeout or an error (false).
  bool readToClose(std::string& out) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads one response whose body has a Content-Length; false on a close
  // or timeout before it is whole.
  bool readResponse(std::string& head, std::string& body) {
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    head = data.substr(0, end + 4);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    data.erase(0, end + 4);
    while (data.size() < length) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    body = data.substr(0, length);
    pending_ = data.substr(length);
    return true;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

struct HttpAnswer {
  int status = 0;  // 0: no whole answer
  std::string head;
  std::string body;
};

// GET target on a connection of its own ("Connection: close").
inline HttpAnswer httpGet(std::uint16_t port, std::string_view target) {
  HttpAnswer a;
  RawConnection c(port);
  if (!c.ok() || !c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return a;
  if (!c.readResponse(a.head, a.body)) return a;
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

// The status of a response head, 0 when it has none.
inline int statusOf(const std::string& head) {
  return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

}  // namespace tl::testing
