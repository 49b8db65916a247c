// A minimal HTTP CONNECT proxy on loopback for tests: it records each
// CONNECT request, then tunnels to 127.0.0.1 at the requested port whatever
// the host name, so a test can dial a name that does not resolve.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tl::testing {

// Each accepted client gets its own thread running serve, and each open tunnel adds one more for
// the return direction. fds_ and threads_ only grow until the destructor empties the proxy.
class ConnectProxy {
 public:
  ConnectProxy() {
    std::uint16_t port = 0;
    listen_ = listenOnLoopback(port);
    port_ = port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown wakes the blocked accept. Once the acceptor is joined, no new client thread can
    // be added to threads_ while the loops below walk it.
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    // Closed only after the joins, so no thread can act on a descriptor number that the system has
    // handed out again.
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    // One byte at a time, so whatever the client sends after the blank line stays in the socket
    // for the tunnel.
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head.push_back(ch);
    {
      // Recorded before dialling, so a target that refuses the connection still shows up in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    // For "CONNECT foo.test:8443 HTTP/1.1", sp1 is 7 and sp2 is 21, which gives "foo.test:8443"
    // and port 8443.
    std::string authority = head.substr(sp1 + 1, sp2 - sp1 - 1);
    int port = std::stoi(authority.substr(authority.rfind(':') + 1));
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const char no[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(c, no, sizeof no - 1);
      ::close(up);
      return;
    }
    {
      std::lock_guard lock(mu_);
      fds_.push_back(up);
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok, sizeof ok - 1);
    // The end of either direction shuts both sockets down, which makes the other direction's read
    // return and lets back be joined.
    auto pipe = [](int from, int to) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(from, buf, sizeof buf)) > 0) {
        if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::shutdown(to, SHUT_RDWR);
      ::shutdown(from, SHUT_RDWR);
    };
    std::thread back([&] { pipe(up, c); });
    pipe(c, up);
    back.join();
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

}  // namespace tl::testing
