// A TLS front for a plain server on loopback, for tests: it listens on
// 127.0.0.1, speaks TLS with a certificate it makes for 127.0.0.1, and
// relays the bytes of each connection to the plain port behind it. Clients
// trust it through the CA file it writes (SSL_CERT_FILE).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tl::sim {

class TlsFront {
 public:
  // Fronts 127.0.0.1:backendPort; port() is 0 when it could not listen.
  explicit TlsFront(std::uint16_t backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"
  // A PEM file holding the front's self-signed certificate.
  const std::string& caFile() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::sim
