// Bus frames made comparable in tests: the parts that differ from run to
// run, message ids and timestamps, written as fixed text.
#pragma once

#include <regex>
#include <string>

namespace tl::testing {

// The frame with every message id ("id":"<20 digits of base 32>") written
// as "id":"ID" and every timestamp ("ts":<digits>) as "ts":TS.
inline std::string normalizeFrame(const std::string& frame) {
  static const std::regex kId(R"("id":"[0-9a-v]{20}")");
  static const std::regex kTs(R"("ts":\d+)");
  return std::regex_replace(std::regex_replace(frame, kId, R"("id":"ID")"), kTs, R"("ts":TS)");
}

}  // namespace tl::testing
