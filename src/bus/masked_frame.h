// Internal to the WebSocket client: a client's text frame, masked. The
// frame's bytes for one message, and the keys that mask them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tl::bus::ws::detail {

// Masking keys from xorshift64*: they need only be hard to predict for the
// peer's intermediaries, not secret. Seeded from the system's random device.
class MaskKeys {
 public:
  MaskKeys();
  std::uint32_t next();

 private:
  std::uint64_t state_;
};

// Appends one text frame (FIN set, one fragment) holding text, masked with
// key as a client's frames are; returns the bytes appended.
std::size_t appendMaskedTextFrame(std::vector<char>& out, std::string_view text, std::uint32_t key);

}  // namespace tl::bus::ws::detail
