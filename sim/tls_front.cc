/*
 * Terminates TLS on a loopback port and relays the decrypted bytes to a plain backend port. One
 * thread runs the I/O context, on which an accept loop starts a coroutine per connection; after
 * the handshake and the backend connect, two pipes copy the two directions at once.
 */
#include "sim/tls_front.h"

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "sim/test_cert.h"

namespace tl::sim {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t backend;
  std::uint16_t port = 0;
  TestCert id;
  std::thread thread;

  explicit Impl(std::uint16_t backendPort) : backend(backendPort) {
    // An early return leaves port at 0 and starts no thread.
    if (!id.ok()) return;
    SSL_CTX_use_certificate(tls.native_handle(), id.cert());
    SSL_CTX_use_PrivateKey(tls.native_handle(), id.key());

    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system pick a free port, which is read back below.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) return;
    port = acceptor.local_endpoint().port();
    // Queued before the thread starts, since run would return at once without work.
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // The thread uses this object's members, so it must be joined before they are destroyed.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  // Copies from one side to the other until either ends, then closes both.
  template <class From, class To>
  static asio::awaitable<void> pipe(From& from, To& to, tcp::socket& a, tcp::socket& b) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closing both sockets also ends the opposite pipe, whose pending read or write then fails.
    a.close(ignored);
    b.close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Shared by both pipes, so the streams live until the later one finishes.
    auto client = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), tls);
    auto [hec] = co_await client->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto plain = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await plain->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend),
                                               asio::as_tuple(asio::use_awaitable));
    // If the backend refuses, dropping the last reference closes the client's connection.
    if (cec) co_return;
    tcp::socket& lowest = client->next_layer();
    asio::co_spawn(io, [client, plain, &lowest]() -> asio::awaitable<void> {
      co_await pipe(*plain, *client, lowest, *plain);
    }, asio::detached);
    co_await pipe(*client, *plain, lowest, *plain);
  }
};

TlsFront::TlsFront(std::uint16_t backendPort) : impl_(std::make_unique<Impl>(backendPort)) {}
TlsFront::~TlsFront() = default;

std::uint16_t TlsFront::port() const { return impl_->port; }
std::string TlsFront::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& TlsFront::caFile() const { return impl_->id.caFile(); }

}  // namespace tl::sim
