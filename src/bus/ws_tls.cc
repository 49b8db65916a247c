// wss:// connections: OpenSSL with the system's trust store (or what
// SSL_CERT_FILE / SSL_CERT_DIR name), SNI and host name verification.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "bus/beast_connection.h"
#include "http/tls.h"

namespace tl::bus::ws {

namespace {

namespace ssl = detail::net::ssl;
using TlsNext = detail::beast::ssl_stream<detail::beast::tcp_stream>;

bool isIpLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct TlsSetup {
  static constexpr bool kTls = true;
  // The connection keeps the setup in a member declared before its stream, so the context exists
  // when makeNext builds on it.
  std::shared_ptr<ssl::context> ctx;

  TlsNext makeNext(const Executor& ex) { return TlsNext(ex, *ctx); }
  static ssl::stream_base::handshake_type clientRole() { return ssl::stream_base::client; }
  // Runs before the handshake, which uses these settings; through a proxy, host is still the
  // target's.
  void prepare(TlsNext& s, const std::string& host) {
    // Server name indication carries DNS names only, so an address is left out of it but still
    // checked against the certificate.
    if (!isIpLiteral(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(host));
  }
};

}  // namespace

Task<Result<std::unique_ptr<Connection>>> dialTls(const Ctx& ctx, const DialTarget& t) {
  auto sslCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // A trust store that cannot be loaded ends the dial before any connection is opened.
  if (auto trust = http::useTrustStore(sslCtx->native_handle()); !trust) co_return Unexpected(trust.error());
  sslCtx->set_verify_mode(ssl::verify_peer);
  TlsSetup setup{std::move(sslCtx)};
  co_return co_await detail::dialWith<TlsNext>(ctx, t, std::move(setup));
}

}  // namespace tl::bus::ws
