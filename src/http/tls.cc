#include "http/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "http/environment.h"

namespace tl::http {

namespace {

// The index of a connection's session key among its SSL's extra data; the
// key goes with the SSL.
int sessionKeyIndex() {
  static const int kIndex = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return kIndex;
}

bool isIpLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

constexpr unsigned char kAlpnBoth[] = "\x02h2\x08http/1.1";
constexpr unsigned char kAlpnH1[] = "\x08http/1.1";



// What SSL_CERT_FILE and SSL_CERT_DIR name; null when unset or empty.
struct TrustSetting {
  std::string fileName;
  std::string dirName;
  const char* file() const { return fileName.empty() ? nullptr : fileName.c_str(); }
  const char* dir() const { return dirName.empty() ? nullptr : dirName.c_str(); }
};

TrustSetting trustSetting() {
  Environment env = environment();
  return TrustSetting{std::move(env.sslCertFile), std::move(env.sslCertDir)};
}

// Whether what they name can be read, and the file holds a certificate
// (looked for, not parsed).
Result<void> checkReadable(const TrustSetting& t) {
  if (t.file()) {
    std::FILE* f = std::fopen(t.file(), "r");
    if (!f) return fail("SSL_CERT_FILE {}: {}", t.file(), errnoText(errno));
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, f)) {
      found = std::strstr(line, "-----BEGIN CERTIFICATE-----") ||
              std::strstr(line, "-----BEGIN TRUSTED CERTIFICATE-----") ||
              std::strstr(line, "-----BEGIN X509 CERTIFICATE-----");
    }
    std::fclose(f);
    if (!found) return fail("SSL_CERT_FILE {}: no certificate in it", t.file());
  }
  if (t.dir()) {
    DIR* d = ::opendir(t.dir());
    if (!d) return fail("SSL_CERT_DIR {}: {}", t.dir(), errnoText(errno));
    ::closedir(d);
  }
  return {};
}

}  // namespace

Result<void> useTrustStore(SSL_CTX* ctx) {
  const TrustSetting t = trustSetting();
  if (!t.file() && !t.dir()) {
    // Neither is set: the system's own certificates (named here: OpenSSL's
    // own default would read the variables, empty or not).
    SSL_CTX_load_verify_file(ctx, X509_get_default_cert_file());
    SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir());
    ERR_clear_error();
    return {};
  }
  // Only what they name (a new context trusts nothing yet): a bad setting
  // is an error, never the system's certificates in its place.
  if (auto readable = checkReadable(t); !readable) return readable;
  Result<void> loaded;
  if (t.file() && SSL_CTX_load_verify_file(ctx, t.file()) != 1) loaded = fail("SSL_CERT_FILE {}: no certificate in it", t.file());
  if (loaded && t.dir() && SSL_CTX_load_verify_dir(ctx, t.dir()) != 1) loaded = fail("SSL_CERT_DIR {}: cannot be used", t.dir());
  ERR_clear_error();
  return loaded;
}

Result<void> checkTrustStore() {
  // What useTrustStore needs, without parsing every certificate (that
  // waits for the first peer).
  return checkReadable(trustSetting());
}

Result<std::shared_ptr<TlsContext>> TlsContext::create() {
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!t->ctx_) return Unexpected(Error("tls: cannot make a context"));
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  if (auto trust = useTrustStore(t->ctx_); !trust) return Unexpected(trust.error());
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
  // Any certificate the trust store holds is an anchor, a self-signed
  // peer's own among them, however many share its subject.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(t->ctx_), X509_V_FLAG_PARTIAL_CHAIN);
  // Records come and go through memory buffers (see link.h); TLS's own
  // buffers go back while a connection is quiet.
  SSL_CTX_set_mode(t->ctx_, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(t->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(t->ctx_, &TlsContext::onNewSession);
  SSL_CTX_set_app_data(t->ctx_, t.get());
  return t;
}

TlsContext::~TlsContext() {
  for (auto& [key, kept] : sessions_) SSL_SESSION_free(kept.session);
  if (ctx_) {
    SSL_CTX_set_app_data(ctx_, nullptr);
    SSL_CTX_free(ctx_);
  }
}

Result<SSL*> TlsContext::newConnection(const std::string& host, const std::string& sessionKey, bool offerH2) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return Unexpected(Error("tls: cannot make a connection"));
  bool ok = true;
  if (isIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (offerH2) {
    ok = ok && SSL_set_alpn_protos(ssl, kAlpnBoth, sizeof kAlpnBoth - 1) == 0;
  } else {
    ok = ok && SSL_set_alpn_protos(ssl, kAlpnH1, sizeof kAlpnH1 - 1) == 0;
  }
  ok = ok && SSL_set_ex_data(ssl, sessionKeyIndex(), new std::string(sessionKey)) == 1;
  if (!ok) {
    SSL_free(ssl);
    return Unexpected(Error("tls: cannot set the peer's name " + host));
  }
  if (auto it = sessions_.find(sessionKey); it != sessions_.end()) {
    SSL_set_session(ssl, it->second.session);
    it->second.used = std::chrono::steady_clock::now();
  }
  return ssl;
}

int TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, sessionKeyIndex()));
  if (!self || !key || !SSL_SESSION_is_resumable(session)) return 0;
  Kept& kept = self->sessions_[*key];
  if (kept.session) SSL_SESSION_free(kept.session);
  kept.session = session;
  kept.used = std::chrono::steady_clock::now();
  return 1;  // the session is ours now
}

void TlsContext::keep(const std::string& sessionKey) {
  if (auto it = sessions_.find(sessionKey); it != sessions_.end()) it->second.used = std::chrono::steady_clock::now();
}

void TlsContext::forgetSessionsUsedBefore(std::chrono::steady_clock::time_point before) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.used >= before) {
      ++it;
      continue;
    }
    SSL_SESSION_free(it->second.session);
    it = sessions_.erase(it);
  }
}

std::string TlsContext::alpnOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TlsContext::handshakeError(SSL* ssl, int ret) {
  int err = SSL_get_error(ssl, ret);
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "handshake failed";
  } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    text = "connection closed during the handshake";
  } else {
    text = "handshake failed";
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

}  // namespace tl::http
