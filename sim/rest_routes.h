// The platform REST API's endpoints as the fakes and the simulator see
// them: which endpoint a method and target name, and the thread id of the
// thread endpoints.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tl::sim {

enum class Endpoint {
  AgentProviders,  // GET /admin/agent-providers
  AgentTools,      // GET /admin/agent-tools
  ThreadMessages,  // GET /threads/{id}/messages
  TouchThread,     // POST /threads/{id}/touch
  Routes,          // GET /routes
  Replay,          // POST /replay
  ReplayOrder,     // POST /orders/replay
  OpenOrders,      // POST /orders/open
  Explore,         // GET /explore
  Status,          // GET /status
  Positions,       // GET /positions
  Accounts,        // GET /accounts
  Unknown,         // anything else (a wrong method included)
};

std::string_view endpointName(Endpoint e);

// The endpoint of a method and target (path with query); for the thread
// endpoints, the unescaped thread id goes to thread when one is given.
Endpoint classifyRequest(std::string_view method, std::string_view target, std::string* thread = nullptr);

// "%XX" escapes decoded (a malformed one stays as it is); in a query
// component "+" is a space too.
std::string unescapeUrl(std::string_view s, bool query = false);

// The query of a target as name → value, unescaped.
std::map<std::string, std::string> parseQuery(std::string_view target);

}  // namespace tl::sim
