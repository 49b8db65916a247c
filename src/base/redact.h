// The secrets the process holds (API keys, passwords in URLs), kept out of
// what it writes where others read: every log line, and every error text it
// publishes or passes on. A peer that echoes a request's Authorization
// header in an error body must not put the key on the bus.
//
// Secrets are registered at start, before any other thread or task runs,
// and only read afterwards: redact may then be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl {

// Secrets shorter than this are not hidden: replacing every "k" of every
// line would make the log unreadable and hide nothing worth hiding.
inline constexpr std::size_t kMinSecretLength = 6;

// Adds a secret to hide; false when it is too short to be (an empty one
// is no secret, and true).
bool addSecret(std::string_view secret);
// Forgets every secret (tests).
void clearSecrets();

// The text with every occurrence of every secret replaced by "***"; the
// text itself when there is none.
std::string redact(std::string_view text);

}  // namespace tl
