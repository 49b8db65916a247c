/*
 * Maps a request's method and target to an endpoint and decodes the escaped parts of the target.
 * classifyRequest drops the query, matches thread paths by shape and looks other paths up in a
 * fixed table, while parseQuery reads just the query. Both split the raw text first and unescape
 * the pieces afterwards, so an escaped separator stays part of its piece. Nothing here keeps state
 * between calls.
 */
#include "sim/rest_routes.h"

namespace tl::sim {

namespace {

// The -1 for a non-digit lets unescapeUrl check both characters before it combines them.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view endpointName(Endpoint e) {
  switch (e) {
    case Endpoint::AgentProviders: return "GET /admin/agent-providers";
    case Endpoint::AgentTools: return "GET /admin/agent-tools";
    case Endpoint::ThreadMessages: return "GET /threads/{id}/messages";
    case Endpoint::TouchThread: return "POST /threads/{id}/touch";
    case Endpoint::Routes: return "GET /routes";
    case Endpoint::Replay: return "POST /replay";
    case Endpoint::ReplayOrder: return "POST /orders/replay";
    case Endpoint::OpenOrders: return "POST /orders/open";
    case Endpoint::Explore: return "GET /explore";
    case Endpoint::Status: return "GET /status";
    case Endpoint::Positions: return "GET /positions";
    case Endpoint::Accounts: return "GET /accounts";
    case Endpoint::Unknown: break;
  }
  return "unknown";
}

std::string unescapeUrl(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (query && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      // Steps over both digits, so decoded text is not decoded again: "%252F" gives "%2F".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Endpoint classifyRequest(std::string_view method, std::string_view target, std::string* thread) {
  std::string_view path = target.substr(0, target.find('?'));
  const bool get = method == "GET", post = method == "POST";
  if (path.starts_with("/threads/")) {
    std::string_view rest = path.substr(9);
    std::size_t slash = rest.find('/');
    // Without a second slash there is no leaf, and a slash at 0 means an empty id.
    if (slash == std::string_view::npos || slash == 0) return Endpoint::Unknown;
    std::string_view leaf = rest.substr(slash + 1);
    Endpoint e = Endpoint::Unknown;
    if (get && leaf == "messages") e = Endpoint::ThreadMessages;
    if (post && leaf == "touch") e = Endpoint::TouchThread;
    // The caller's string changes only on a match; "/threads/a%2Fb/touch" with POST yields "a/b".
    if (e != Endpoint::Unknown && thread) *thread = unescapeUrl(rest.substr(0, slash));
    return e;
  }
  struct Fixed {
    bool post;
    std::string_view path;
    Endpoint e;
  };
  static constexpr Fixed kFixed[] = {
      {false, "/admin/agent-providers", Endpoint::AgentProviders},
      {false, "/admin/agent-tools", Endpoint::AgentTools},
      {false, "/routes", Endpoint::Routes},
      {true, "/replay", Endpoint::Replay},
      {true, "/orders/replay", Endpoint::ReplayOrder},
      {true, "/orders/open", Endpoint::OpenOrders},
      {false, "/explore", Endpoint::Explore},
      {false, "/status", Endpoint::Status},
      {false, "/positions", Endpoint::Positions},
      {false, "/accounts", Endpoint::Accounts},
  };
  for (const auto& f : kFixed) {
    // Paths compare whole and still escaped, so "/status/" is Unknown.
    if (path == f.path && (f.post ? post : get)) return f.e;
  }
  return Endpoint::Unknown;
}

std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      // A repeated name keeps its last value. Only the first '=' splits: "a=1=2" gives "1=2", and
      // a bare "a" gets an empty value.
      out[unescapeUrl(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : unescapeUrl(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tl::sim
