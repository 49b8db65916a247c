// What the HTTP layer takes from the process's environment: the proxies
// (http/proxy.h) and what a TLS client trusts (http/tls.h). The assembly
// reads the variables (config/) and hands them here before the loop runs;
// until then nothing is set: no proxy, the system's certificates. Any
// thread; dials read a copy.
#pragma once

#include <string>

namespace tl::http {

struct Environment {
  std::string httpsProxy;   // HTTPS_PROXY (or https_proxy)
  std::string httpProxy;    // HTTP_PROXY (or http_proxy)
  std::string noProxy;      // NO_PROXY (or no_proxy)
  std::string sslCertFile;  // SSL_CERT_FILE
  std::string sslCertDir;   // SSL_CERT_DIR
};

void setEnvironment(Environment env);
Environment environment();

}  // namespace tl::http
