// The bytes of a client's exchanges, added up on the loop: received counts
// response heads and bodies as they arrive, sent the request heads and
// bodies once each exchange ends.
#pragma once

#include <cstdint>

namespace tl::http {

struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

}  // namespace tl::http
