/*
 * Makes a self-signed certificate and its key in memory, then writes both as PEM files into a
 * fresh temporary directory. The constructor returns early at a failed step and leaves ok_ false,
 * so callers check ok() first. The destructor frees whatever was made.
 */
#include "sim/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace tl::sim {

TestCert::TestCert() {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (!key_ || !cert_) return;
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Starts an hour in the past, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 7 * 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:origin.example.test"},
                            std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(cert_, ext, -1);
      // X509_add_ext stores a copy, so this one must be freed here.
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) return;

  char dir[] = "/tmp/tl-cert-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";
  FILE* c = std::fopen(certFile_.c_str(), "w");
  if (!c) return;
  bool written = PEM_write_X509(c, cert_) == 1;
  std::fclose(c);
  FILE* k = std::fopen(keyFile_.c_str(), "w");
  if (!k) return;
  written = written && PEM_write_PrivateKey(k, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(k);
  ok_ = written;
}

TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  // Empty unless mkdtemp succeeded, so there is nothing to remove otherwise.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tl::sim
