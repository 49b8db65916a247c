/*
 * Keeps one process-wide list of secrets and masks them in text. Each secret gets its own pass
 * over the result of the pass before, so the list's order matters. No lock guards the list.
 */
#include "base/redact.h"

#include <algorithm>
#include <vector>

namespace tl {

namespace {

// Longest first, so that a secret holding another is hidden whole.
std::vector<std::string> gSecrets;

}  // namespace

bool addSecret(std::string_view secret) {
  if (secret.empty()) return true;
  if (secret.size() < kMinSecretLength) return false;
  if (std::find(gSecrets.begin(), gSecrets.end(), secret) != gSecrets.end()) return true;
  gSecrets.emplace_back(secret);
  // With abcdef ahead of abcdefgh, the text abcdefgh would come out as ***gh.
  std::stable_sort(gSecrets.begin(), gSecrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return true;
}

void clearSecrets() { gSecrets.clear(); }

std::string redact(std::string_view text) {
  std::string out(text);
  for (const std::string& s : gSecrets) {
    std::size_t at = out.find(s);
    if (at == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    // The search resumes behind the match in out, so a pass never scans the *** it inserts.
    for (; at != std::string::npos; at = out.find(s, from)) {
      next.append(out, from, at - from);
      next.append("***");
      from = at + s.size();
    }
    next.append(out, from);
    out.swap(next);
  }
  return out;
}

}  // namespace tl
