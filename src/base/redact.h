// The secrets the process holds (API keys, passwords in URLs), kept out of
// what it writes where others read: every log line, and every error text it
// publishes or passes on. A peer that echoes a request's Authorization
// header in an error body must not put the key on the bus.
//
// Secrets are registered at start, before any other thread or task runs,
// and only read afterwards: redact may then be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tl {

// Adds a secret to hide (an empty one is ignored).
void addSecret(std::string_view secret);
// Forgets every secret (tests).
void clearSecrets();

// The text with every occurrence of every secret replaced by "***"; the
// text itself when there is none.
std::string redact(std::string_view text);

}  // namespace tl
