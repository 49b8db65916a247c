/*
 * Builds the upgrade headers as an ordered list, leaving out those whose value is empty, so three
 * empty arguments give an empty list.
 */
#include "wire.h"

namespace tl {

std::vector<std::pair<std::string, std::string>> connectHeaders(const std::string& apiKey, const std::string& name,
                                                                const std::string& cid) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!apiKey.empty()) h.emplace_back("Authorization", "Bearer " + apiKey);
  if (!name.empty()) {
    h.emplace_back("X-Service-Name", name);
    h.emplace_back("X-Protocol-Version", "1.1");
  }
  if (!cid.empty()) h.emplace_back("X-Service-Cid", cid);
  return h;
}

}  // namespace tl
