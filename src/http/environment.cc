#include "http/environment.h"

#include <mutex>
#include <utility>

namespace tl::http {

namespace {

// Made on first use: a test's static initialiser may be first.
struct Shared {
  std::mutex mu;
  Environment env;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

void setEnvironment(Environment env) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.env = std::move(env);
}

Environment environment() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return s.env;
}

}  // namespace tl::http
