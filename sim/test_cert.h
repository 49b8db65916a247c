// A throwaway TLS identity for servers on loopback in tests: a P-256 key and
// a self-signed certificate for IP 127.0.0.1 (and the names localhost and
// origin.example.test, which a test proxy takes to loopback),
// written as PEM files in a temporary directory that goes with the object.
// Clients trust it through caFile (SSL_CERT_FILE).
#pragma once

#include <string>

#include <openssl/types.h>


namespace tl::sim {

class TestCert {
 public:
  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  // False when the key, the certificate or the files could not be made.
  bool ok() const { return ok_; }
  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }
  // PEM files: the certificate (also the CA file a client trusts) and the key.
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }
  const std::string& caFile() const { return certFile_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string dir_;
  std::string certFile_;
  std::string keyFile_;
  bool ok_ = false;
};

}  // namespace tl::sim
