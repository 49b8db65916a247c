// Message ids: 20 characters, ordered by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tl::agent {

// A fresh 20-character, time-ordered message id: 4 bytes of seconds, 3 of
// machine, 2 of process, 3 of a counter, in base 32 ("0-9a-v").
inline constexpr std::size_t kMessageIdLength = 20;
std::string generateMessageId();
void generateMessageId(char (&out)[kMessageIdLength]);
// The same for a given time and counter value (for tests).
std::string messageIdAt(std::uint32_t seconds, std::uint32_t counter);
void messageIdAt(std::uint32_t seconds, std::uint32_t counter, char (&out)[kMessageIdLength]);

}  // namespace tl::agent
