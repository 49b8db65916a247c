// TLS for the HTTP client, over OpenSSL. One context serves every
// connection of a client's pool: peers are always verified (against the
// system's certificates, or only those SSL_CERT_FILE / SSL_CERT_DIR name),
// each connection offers ALPN "h2" and "http/1.1" (or "http/1.1" alone),
// and a session from an earlier connection to the same host is resumed, so
// that a burst of connections pays one full handshake.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"


namespace tl::http {

// What a TLS client trusts: the system's certificates, or, when
// SSL_CERT_FILE or SSL_CERT_DIR is set, only the certificates they name.
// Fails with "SSL_CERT_FILE PATH: <reason>" (or SSL_CERT_DIR) when what
// they name cannot be read or holds no certificate.
[[nodiscard]] Result<void> useTrustStore(SSL_CTX* ctx);
// The same errors, checked once at start so that a bad setting stops the
// process: what the variables name is readable, the file holds a
// certificate (their parsing waits for the first peer).
[[nodiscard]] Result<void> checkTrustStore();

class TlsContext {
 public:
  [[nodiscard]] static Result<std::shared_ptr<TlsContext>> create();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A connection's TLS state for host (a name or an IP address), verified
  // for that host; sessionKey names the peer whose sessions it resumes and
  // keeps. The caller owns the result (SSL_free).
  [[nodiscard]] Result<SSL*> newConnection(const std::string& host, const std::string& sessionKey, bool offerH2);

  // The protocol ALPN chose ("h2", "http/1.1"), empty when none.
  static std::string alpnOf(SSL* ssl);
  // Why a handshake failed, from OpenSSL's error queue and the verification
  // result, without the "tls: " in front.
  static std::string handshakeError(SSL* ssl, int ret);

  // Marks the session kept for sessionKey as in use now.
  void keep(const std::string& sessionKey);
  // Forgets the sessions of peers not in use since before.
  void forgetSessionsUsedBefore(std::chrono::steady_clock::time_point before);
  [[nodiscard]] std::size_t sessionsKept() const { return sessions_.size(); }

 private:
  struct Kept {
    SSL_SESSION* session = nullptr;
    std::chrono::steady_clock::time_point used;
  };

  TlsContext() = default;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);

  SSL_CTX* ctx_ = nullptr;
  // The last session each peer gave, for the next connection to it.
  std::map<std::string, Kept> sessions_;
};

}  // namespace tl::http
