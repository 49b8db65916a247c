// The HTTP layer's environment (http/environment.h) follows the process's
// in tests: what the service's start does once, each EnvVar does again.
#pragma once

#include "config/config.h"
#include "http/environment.h"
#include "test_util.h"

namespace tl::testing {

inline void takeHttpEnvironment() {
  config::NetworkEnvironment net = config::networkEnvironment();
  http::setEnvironment(http::Environment{std::move(net.httpsProxy), std::move(net.httpProxy), std::move(net.noProxy),
                                         std::move(net.sslCertFile), std::move(net.sslCertDir)});
}

// Set when a test file including this is loaded.
inline const bool kHttpEnvironmentFollows = [] {
  envChanged() = takeHttpEnvironment;
  takeHttpEnvironment();
  return true;
}();

}  // namespace tl::testing
