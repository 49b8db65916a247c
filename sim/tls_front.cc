#include "sim/tls_front.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace tl::sim {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// A P-256 key and a self-signed certificate for IP 127.0.0.1.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
      if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t backend;
  std::uint16_t port = 0;
  std::string caFile;
  Identity id;
  std::thread thread;

  explicit Impl(std::uint16_t backendPort) : backend(backendPort) {
    char path[] = "/tmp/tls-front-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return;
    caFile = path;
    FILE* f = ::fdopen(fd, "w");
    if (!f) return;
    PEM_write_X509(f, id.cert);
    std::fclose(f);
    SSL_CTX_use_certificate(tls.native_handle(), id.cert);
    SSL_CTX_use_PrivateKey(tls.native_handle(), id.key);

    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) return;
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    if (!caFile.empty()) ::unlink(caFile.c_str());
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
    a.close(ignored);
    b.close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto client = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), tls);
    auto [hec] = co_await client->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto plain = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await plain->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend),
                                               asio::as_tuple(asio::use_awaitable));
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
const std::string& TlsFront::caFile() const { return impl_->caFile; }

}  // namespace tl::sim
