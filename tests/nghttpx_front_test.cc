// nghttpx as a TLS front (sim/nghttpx_front.h) before a small plain
// HTTP/1.1 server on loopback, met by an OpenSSL client that offers h2 and
// http/1.1: what ALPN gives it, an answer passed through, the HTTP/2
// settings and the GOAWAY of a graceful stop, and the process gone after
// the front. Skipped where nghttpx is not installed.
#include "sim/nghttpx_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using sim::NghttpxFront;

// Listens on loopback at a port that the kernel picks, which the zero port in the address asks
// for. The caller owns the descriptor returned. On failure the result is -1 and `port` is left as
// it was.
int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The order matters: the port is chosen at bind(), so only getsockname() after it can read it
  // back into the address.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Answers every request head on every connection with "hello", on one
// thread polling them all.
class HelloServer {
 public:
  HelloServer() {
    listen_ = listenLoopback(port_);
    // The thread starts only when both the socket and the pipe exist, which is why ok() can go by
    // the thread alone.
    if (listen_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { run(); });
  }
  ~HelloServer() {
    if (thread_.joinable()) {
      // The byte wakes the poll() in run(), which has no timeout of its own. The join comes before
      // the closing below, so that the thread does not work on descriptors that are closed.
      [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::uint16_t port() const { return port_; }
  bool ok() const { return thread_.joinable(); }

 private:
  // One accepted connection and the bytes of a request head that is not complete yet.
  struct Conn {
    int fd;
    std::string in;
  };

  void run() {
    std::vector<Conn> conns;
    for (;;) {
      // The list is built anew each round: the pipe first, the listening socket second, and
      // connection i - 2 at place i.
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      // An interrupted poll() leaves the results at zero, so the round falls through and starts
      // over.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // The new connection has no entry in this round's list. It goes to the end, so the places
        // of the others hold, and it is served from the next round on.
        if (fd >= 0) conns.push_back({fd, {}});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Conn& c = conns[i - 2];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          // Only marked here and erased after the loop, since erasing at once would shift the
          // connections against their poll entries.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        // One read can bring half a head or several of them. Each blank line ends one head and
        // gets one answer, and the rest waits for more. Bodies are not expected: their bytes would
        // be taken for the start of the next head.
        for (auto end = c.in.find("\r\n\r\n"); end != std::string::npos; end = c.in.find("\r\n\r\n")) {
          c.in.erase(0, end + 4);
          constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
          [[maybe_unused]] const ssize_t w = ::write(c.fd, kHello.data(), kHello.size());
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const auto& c : conns) ::close(c.fd);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking TLS connection to the front that checks its certificate
// against caFile for IP 127.0.0.1 and offers h2 and http/1.1.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    // With this mode and no callback, a certificate that does not verify fails the handshake, and
    // connected() stays false.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN wants each name after a byte with its length: 2 for h2, 8 for http/1.1.
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    // One less than the array, because the NUL that ends the literal is not part of the list.
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a failed connect there is no SSL object, so connected() has to be checked before the
    // other methods are used.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{10, 0};  // a read that gets nothing fails instead of hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    // Has to come before the handshake, which is where the address is compared with the
    // certificate.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    // SSL_set_fd() does not hand over the socket, so SSL_free() leaves it open and it is closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool connected() const { return connected_; }
  // OpenSSL gives a pointer into its own memory without a NUL at the end, hence the copy by
  // length.
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool write(std::string_view s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }
  // Appends what comes next to `to`; false at the end or on a failure.
  bool read(std::string& to) {
    char buf[4096];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<std::size_t>(n));
    return true;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// The stream number is not kept, as the tests look only at SETTINGS and GOAWAY, which concern the
// whole connection.
struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::string payload;
};

// The next HTTP/2 frame from the connection (buffered in `in`).
bool readFrame(TlsClient& c, std::string& in, Frame& f) {
  // Three bytes, the highest first. They go through uint8_t because a plain char can be negative
  // and would spoil the sum.
  auto length = [&] {
    return static_cast<std::size_t>((std::uint8_t(in[0]) << 16) | (std::uint8_t(in[1]) << 8) | std::uint8_t(in[2]));
  };
  // The first test guards the second: length() reads the first bytes and may only run once the 9
  // bytes of the header are there.
  while (in.size() < 9 || in.size() < 9 + length()) {
    if (!c.read(in)) return false;
  }
  const std::size_t len = length();
  f.type = static_cast<std::uint8_t>(in[3]);
  f.flags = static_cast<std::uint8_t>(in[4]);
  f.payload = in.substr(9, len);
  // A read can bring several frames, so what follows this one stays in the buffer for the next
  // call.
  in.erase(0, 9 + len);
  return true;
}

class NghttpxFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running.
    if (::access(NghttpxFront::kDefaultBinary, X_OK) != 0) GTEST_SKIP() << NghttpxFront::kDefaultBinary << " is absent";
    ASSERT_TRUE(backend_.ok());
  }
  HelloServer backend_;
};

TEST_F(NghttpxFrontTest, OffersHttp11AloneAndPassesTheAnswerOn) {
  NghttpxFront::Options o;
  o.protocols = NghttpxFront::Protocols::H1;
  auto front = NghttpxFront::create(backend_.port(), o);
  ASSERT_TRUE(front) << front.error().text();
  const auto& f = **front;
  EXPECT_EQ(f.baseUrl(), "https://127.0.0.1:" + std::to_string(f.port()));

  TlsClient c(f.port(), f.caFile());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.alpn(), "http/1.1");
  ASSERT_TRUE(c.write("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answer;
  // Ends with the text, or when a read fails after its 10 s, so a silent front cannot hang the
  // test.
  while (answer.find("hello") == std::string::npos && c.read(answer)) {
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("hello"), std::string::npos) << answer;

  // The client can have the answer before the front's counts show it, so they are polled. The copy
  // taken afterwards gives the other checks one common state.
  ASSERT_TRUE(testing::pollUntil(10s, 10ms, [&] { return f.served().requests == 1; }));
  const NghttpxFront::Served s = f.served();
  EXPECT_EQ(s.h1Requests, 1);
  EXPECT_EQ(s.h2Requests, 0);
  EXPECT_EQ(s.connections, 1);
  EXPECT_NE(testing::readWholeFile(f.logFile()).find("nghttpx front: "), std::string::npos);
}

TEST_F(NghttpxFrontTest, OffersH2WithItsStreamLimitAndSaysGoawayOnAGracefulStop) {
  NghttpxFront::Options o;
  o.protocols = NghttpxFront::Protocols::H2;
  o.maxConcurrentStreams = 7;
  auto front = NghttpxFront::create(backend_.port(), o);
  ASSERT_TRUE(front) << front.error().text();
  NghttpxFront& f = **front;

  TlsClient c(f.port(), f.caFile());
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(c.alpn(), "h2");
  // The preface and empty SETTINGS.
  ASSERT_TRUE(c.write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  // Shared by both loops below, since the read that brings the SETTINGS may bring later frames
  // too.
  std::string in;
  Frame fr;
  // -1 means that no SETTINGS came yet, and -2 that they came without the limit. Both fail the
  // check against 7.
  long streams = -1;
  while (streams < 0 && readFrame(c, in, fr)) {
    if (fr.type != 4 || (fr.flags & 1)) continue;  // SETTINGS, not an ACK
    // An entry is 6 bytes: two for the id and four for the value, the highest first. 00 03 00 00
    // 00 07 is id 3 with the value 7.
    for (std::size_t i = 0; i + 6 <= fr.payload.size(); i += 6) {
      const int id = (std::uint8_t(fr.payload[i]) << 8) | std::uint8_t(fr.payload[i + 1]);
      if (id != 3) continue;  // MAX_CONCURRENT_STREAMS
      streams = 0;
      for (int k = 2; k < 6; ++k) streams = (streams << 8) | std::uint8_t(fr.payload[i + k]);
    }
    if (streams < 0) streams = -2;  // the server left it out
  }
  EXPECT_EQ(streams, 7);

  f.gracefulStop();
  bool goaway = false;
  while (!goaway && readFrame(c, in, fr)) goaway = fr.type == 7;
  EXPECT_TRUE(goaway);
  // The exit status can be read only once the process has ended. It must be a normal exit with 0
  // and not the end by a signal.
  ASSERT_TRUE(f.waitExit(10s));
  EXPECT_TRUE(WIFEXITED(f.exitStatus()) && WEXITSTATUS(f.exitStatus()) == 0) << f.exitStatus();
}

// Running, not a zombie waiting for its parent to collect it.
bool running(pid_t pid) {
  const std::string stat = testing::readWholeFile(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself contain one, so the last is searched for. In "42 (nghttpx)
  // S 1" the state S is two places after it. Text without a parenthesis counts as not running.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(NghttpxFrontTest, IsGoneWithTheFront) {
  auto front = NghttpxFront::create(backend_.port(), {});
  ASSERT_TRUE(front) << front.error().text();
  // The process id, the port and the workers have to be noted while the front lives; afterwards
  // there is nothing left to ask.
  const pid_t pid = (*front)->pid();
  const std::uint16_t port = (*front)->port();
  std::vector<pid_t> workers;
  std::istringstream kids(testing::readWholeFile(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t k; kids >> k;) workers.push_back(k);
  EXPECT_FALSE(workers.empty());

  front->reset();
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still be
  // found, so ESRCH shows that it was collected.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped
  EXPECT_EQ(errno, ESRCH);
  // The workers are children of nghttpx and not of the test, so they may remain as zombies for a
  // moment. That is allowed here.
  for (pid_t w : workers) EXPECT_FALSE(running(w)) << w;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port << " still accepts";
  ::close(probe);
}

TEST(NghttpxFrontStart, SaysWhenTheBinaryIsMissing) {
  NghttpxFront::Options o;
  o.binary = "/nonexistent/nghttpx";
  // The start of the binary fails, so nothing needs to listen at the port given.
  auto front = NghttpxFront::create(9, o);
  ASSERT_FALSE(front);
  EXPECT_EQ(front.error().text(), "nghttpx: cannot start /nonexistent/nghttpx: No such file or directory");
}

}  // namespace
}  // namespace tl
