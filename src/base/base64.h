// Base64 (RFC 4648, with padding), as HTTP's Basic credentials and the
// WebSocket handshake's keys spell bytes.
#pragma once

#include <string>
#include <string_view>

namespace tl {

std::string base64Encode(std::string_view bytes);

}  // namespace tl
