/*
 * Plays a chat model by script: it takes one completion request and streams back a tool call or a
 * text. serve checks path, method and key, decodes the body through the Shape tables and has check
 * judge the conversation; decide then turns the last message into a Plan, which serve cuts into
 * chunks. Nothing of a conversation is kept between requests, since the client sends the whole
 * history each time; only the completion counter moves on. A refusal with its own status is
 * possible only until the stream has started, so all checks come first.
 */
#include "sim/sim_model.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "bus/wire.h"
#include "json/json.h"
#include "sim/sim_market.h"

namespace tl::sim {

namespace {

// ---- The request, as the model service reads it

struct FunctionCall {
  std::string name;
  // Optional, so that check can tell missing arguments, which it refuses, from an empty text,
  // which it lets pass.
  std::optional<std::string> arguments;
};

struct ToolCallIn {
  std::string id;
  std::string type;
  FunctionCall function;
};

struct MessageIn {
  std::string role;
  json::Value content;  // a text, an array of parts, or null
  std::vector<ToolCallIn> toolCalls;
  std::string toolCallId;
};

struct FunctionDef {
  std::string name;
  std::string description;
  // Left as raw JSON: check only asks whether it is null or an object, and the script never reads
  // the schema.
  json::Value parameters;
};

struct ToolDef {
  std::string type;
  FunctionDef function;
};

struct ChatBody {
  std::string model;
  std::vector<MessageIn> messages;
  std::vector<ToolDef> tools;
  // A raw value, so that check can refuse everything but a literal true with its own message:
  // false, null and the text "true" alike.
  json::Value stream;
  // Zero or less counts as not given. serve takes this limit first, then maxTokens, and cuts
  // nothing when neither is positive.
  std::int64_t maxCompletionTokens = 0;
  std::int64_t maxTokens = 0;
};

}  // namespace
}  // namespace tl::sim

// The Shape tables stand at global scope, between two halves of tl::sim, because a template can
// only be specialised from a namespace that encloses its own. They must come before serve decodes
// a ChatBody.
template <>
struct tl::json::Shape<tl::sim::FunctionCall> {
  static constexpr Field<sim::FunctionCall> kFields[] = {
      field<&sim::FunctionCall::name>("name"),
      field<&sim::FunctionCall::arguments>("arguments"),
  };
};

template <>
struct tl::json::Shape<tl::sim::ToolCallIn> {
  static constexpr Field<sim::ToolCallIn> kFields[] = {
      field<&sim::ToolCallIn::id>("id"),
      field<&sim::ToolCallIn::type>("type"),
      field<&sim::ToolCallIn::function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::sim::MessageIn> {
  // The keys are spelled as on the wire, so "tool_calls" lands in toolCalls. Renaming a member
  // leaves the request format as it is; changing a text here does not.
  static constexpr Field<sim::MessageIn> kFields[] = {
      field<&sim::MessageIn::role>("role"),
      field<&sim::MessageIn::content>("content"),
      field<&sim::MessageIn::toolCalls>("tool_calls"),
      field<&sim::MessageIn::toolCallId>("tool_call_id"),
  };
};

template <>
struct tl::json::Shape<tl::sim::FunctionDef> {
  static constexpr Field<sim::FunctionDef> kFields[] = {
      field<&sim::FunctionDef::name>("name"),
      field<&sim::FunctionDef::description>("description"),
      field<&sim::FunctionDef::parameters>("parameters"),
  };
};

template <>
struct tl::json::Shape<tl::sim::ToolDef> {
  static constexpr Field<sim::ToolDef> kFields[] = {
      field<&sim::ToolDef::type>("type"),
      field<&sim::ToolDef::function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::sim::ChatBody> {
  static constexpr Field<sim::ChatBody> kFields[] = {
      field<&sim::ChatBody::model>("model"),
      field<&sim::ChatBody::messages>("messages"),
      field<&sim::ChatBody::tools>("tools"),
      field<&sim::ChatBody::stream>("stream"),
      field<&sim::ChatBody::maxCompletionTokens>("max_completion_tokens"),
      field<&sim::ChatBody::maxTokens>("max_tokens"),
  };
};

namespace tl::sim {

namespace {

using json::Value;

// ---- Errors

struct Refusal {
  // The type cannot be passed in, so the 401, 404 and 405 refusals carry "invalid_request_error"
  // too.
  Refusal(int s, std::string m, std::string p = {}, std::string c = {})
      : status(s), message(std::move(m)), param(std::move(p)), code(std::move(c)) {}

  int status;
  std::string message;
  std::string param;  // empty: null
  std::string type = "invalid_request_error";
  std::string code;  // empty: null
};

// Messages and params can quote the request, such as an unknown role or a path, so they go through
// appendString, which adds the quotes and escapes. An empty param or code is written as a bare
// null, not as "".
std::string refusalBody(const Refusal& r) {
  std::string s = "{\"error\":{\"message\":";
  json::appendString(s, r.message);
  s.append(",\"type\":");
  json::appendString(s, r.type);
  s.append(",\"param\":");
  if (r.param.empty()) {
    s.append("null");
  } else {
    json::appendString(s, r.param);
  }
  s.append(",\"code\":");
  if (r.code.empty()) {
    s.append("null");
  } else {
    json::appendString(s, r.code);
  }
  s.append("}}");
  return s;
}

// The text of a message's content: a text, or the "text" of its text parts.
std::string contentText(const Value& content) {
  if (content.isString()) return content.asString();
  // Null content ends up as an empty text. Parts are joined with nothing between them: "ab" and
  // "cd" give "abcd".
  std::string out;
  if (content.isList()) {
    for (const auto& part : content.asList()) {
      // check only makes sure that the content is a list, not what is in it, so parts of another
      // form are skipped here.
      if (!part.isMap()) continue;
      auto t = part.asMap().find("text");
      if (t != part.asMap().end() && t->second.isString()) out += t->second.asString();
    }
  }
  return out;
}

// Accepts 1 to 64 characters. The cast matters: isalnum is undefined for a negative char, which is
// what a non-ASCII byte is where char is signed.
bool validToolName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Returns the first problem found, or nothing if the request can be answered. Later steps build on
// a pass: decide takes messages.back(), and answerFromTools expects a matching call for each
// trailing tool message.
std::optional<Refusal> check(const ChatBody& b) {
  if (b.model.empty()) return Refusal{400, "you must provide a model parameter", "model"};
  if (b.messages.empty()) return Refusal{400, "[] is too short - 'messages'", "messages"};
  if (!(b.stream.isBool() && b.stream.asBool())) {
    return Refusal{400, "this simulated model only streams: set \"stream\": true", "stream"};
  }
  for (std::size_t i = 0; i < b.tools.size(); ++i) {
    const auto& t = b.tools[i];
    if (t.type != "function") {
      return Refusal{400, fmt::format("Invalid value: '{}'. Supported values are: 'function'.", t.type),
                     fmt::format("tools[{}].type", i)};
    }
    if (!validToolName(t.function.name)) {
      // The doubled braces are format escapes; the client reads {1,64}.
      return Refusal{400, fmt::format("Invalid 'tools[{}].function.name': string does not match pattern. Expected a "
                                      "string that matches the pattern '^[a-zA-Z0-9_-]{{1,64}}$'.", i),
                     fmt::format("tools[{}].function.name", i)};
    }
    if (!t.function.parameters.isNull() && !t.function.parameters.isMap()) {
      return Refusal{400, fmt::format("Invalid type for 'tools[{}].function.parameters': expected an object.", i),
                     fmt::format("tools[{}].function.parameters", i)};
    }
  }

  // The calls of the latest assistant message that still wait for their
  // tool message, and where that message is.
  std::vector<std::string> waiting;
  std::size_t caller = 0;
  // Reads waiting and caller at the time of the call. If c1 and c2 were asked for and only c1 was
  // answered, it lists c2 and points at the assistant message that made the calls, not at the
  // message that came too early.
  auto unanswered = [&]() {
    std::string ids;
    for (const auto& id : waiting) ids += (ids.empty() ? "" : ", ") + id;
    return Refusal{400,
                   "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                   "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids,
                   fmt::format("messages.[{}].role", caller)};
  };
  for (std::size_t i = 0; i < b.messages.size(); ++i) {
    const MessageIn& m = b.messages[i];
    const std::string at = fmt::format("messages.[{}]", i);
    static const std::set<std::string> kRoles = {"system", "developer", "user", "assistant", "tool"};
    if (!kRoles.count(m.role)) {
      return Refusal{400,
                     fmt::format("Invalid value: '{}'. Supported values are: 'system', 'assistant', 'user', 'tool', "
                                 "and 'developer'.", m.role),
                     at + ".role"};
    }
    if (!m.content.isNull() && !m.content.isString() && !m.content.isList()) {
      return Refusal{400, fmt::format("Invalid type for '{}.content': expected one of a string or array of objects.", at),
                     at + ".content"};
    }
    // Any message other than a tool result ends the wait for answers, so open calls are refused
    // here. This must run before the assistant branch below, which can then fill an empty waiting
    // list.
    if (m.role != "tool" && !waiting.empty()) return unanswered();
    if (m.role == "tool") {
      if (m.toolCallId.empty()) return Refusal{400, fmt::format("Missing required parameter: '{}.tool_call_id'.", at), at + ".tool_call_id"};
      if (m.content.isNull()) return Refusal{400, fmt::format("Missing required parameter: '{}.content'.", at), at + ".content"};
      auto it = std::find(waiting.begin(), waiting.end(), m.toolCallId);
      if (it == waiting.end()) {
        return Refusal{400,
                       "Invalid parameter: messages with role 'tool' must be a response to a preceding message with "
                       "'tool_calls'.",
                       at + ".role"};
      }
      // Each result uses up one entry. A second result for the same id is therefore refused, while
      // an id that the assistant gave twice needs two results.
      waiting.erase(it);
      continue;
    }
    if (m.role == "assistant") {
      for (std::size_t j = 0; j < m.toolCalls.size(); ++j) {
        const auto& c = m.toolCalls[j];
        const std::string call = fmt::format("{}.tool_calls.[{}]", at, j);
        if (c.id.empty()) return Refusal{400, fmt::format("Missing required parameter: '{}.id'.", call), call + ".id"};
        if (c.type != "function") return Refusal{400, fmt::format("Missing required parameter: '{}.type'.", call), call + ".type"};
        if (c.function.name.empty()) {
          return Refusal{400, fmt::format("Missing required parameter: '{}.function.name'.", call), call + ".function.name"};
        }
        if (!c.function.arguments) {
          return Refusal{400, fmt::format("Missing required parameter: '{}.function.arguments'.", call),
                         call + ".function.arguments"};
        }
        waiting.push_back(c.id);
      }
      // Skips the content check below, because an assistant message may have null content, as when
      // it only calls tools.
      caller = i;
      continue;
    }
    if (m.content.isNull()) return Refusal{400, fmt::format("Missing required parameter: '{}.content'.", at), at + ".content"};
  }
  // The test in the loop needs a following message to fire, so a conversation that ends with open
  // calls is caught here.
  if (!waiting.empty()) return unanswered();
  return std::nullopt;
}

// ---- The script

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Puts a JSON scalar into a sentence: a text without quotes, a number as the JSON writer prints
// it, and anything else, such as a bool or null, as "?".
std::string num(const Value& v) {
  if (v.isString()) return v.asString();
  if (!v.isNumber()) return "?";
  json::Writer w;
  json::appendDouble(w, v.asNumber());
  return w.out;
}

// A missing key or a value that is no object gives "?", so an odd tool result leaves a gap in the
// sentence and not an error.
std::string member(const Value& v, const std::string& key) {
  if (!v.isMap()) return "?";
  auto it = v.asMap().find(key);
  return it == v.asMap().end() ? "?" : num(it->second);
}

// "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += (i + 1 == items.size()) ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "There is 1 route", "There are 3 routes".
std::string thereAre(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("There {} {}", n == 1 ? "is" : "are", plural(n, one, many));
}

// What decide has settled on before anything is sent. tool and arguments count for ToolCall, text
// for the other two: a Fail plan streams its text first and then the error.
struct Plan {
  enum class Kind { ToolCall, Text, Fail } kind = Kind::Text;
  std::string tool;
  std::string arguments;
  std::string text;
};

// The sample route a text names by its symbol, or the first one.
const SampleRoute& routeIn(const std::string& lowered) {
  // If a text names several symbols, the earliest in the list wins, not the earliest in the text.
  // The symbol is lowered because the caller passes lowered text.
  for (const auto& r : sampleRoutes()) {
    if (lowered.find(lower(r.symbol)) != std::string::npos) return r;
  }
  return sampleRoutes().front();
}

// Tries keywords in a fixed order and takes the first whose tool is offered. "Which route is my
// position on?" gives get_positions, since that test comes before the one for routes; if only
// list_routes is offered, call returns nothing, the search goes on and list_routes is chosen.
std::optional<Plan> toolFor(const std::string& text, const std::set<std::string>& offered) {
  std::string t = lower(text);
  // Matches inside words too, so "orders" and "reorder" both count as "order".
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  auto call = [&](std::string tool, std::string args) -> std::optional<Plan> {
    if (!offered.count(tool)) return std::nullopt;
    return Plan{Plan::Kind::ToolCall, std::move(tool), std::move(args), {}};
  };
  auto quoted = [](std::string_view s) {
    std::string q;
    json::appendString(q, s);
    return q;
  };
  std::optional<Plan> p;
  if (std::size_t at = t.find("ord-"); at != std::string::npos) {
    // Steps over "ord-" and then takes letters and digits: "Where is ORD-17?" gives "ord-17", in
    // lower case because t is lowered. A bare "ord-" leaves end at at + 4 and is passed over. The
    // id is tried before the word "order", or "history of order ord-17" would list open orders.
    std::size_t end = at + 4;
    while (end < t.size() && std::isalnum(static_cast<unsigned char>(t[end]))) ++end;
    if (end > at + 4 && (p = call("get_order_history", "{\"order_id\":" + quoted(t.substr(at, end - at)) + "}"))) return p;
  }
  if (has("order") && (p = call("get_open_orders", "{\"topic\":" + quoted(routeIn(t).orderTopic) + "}"))) return p;
  if (has("position") && (p = call("get_positions", "{}"))) return p;
  if ((has("account") || has("balance")) && (p = call("get_accounts", "{}"))) return p;
  if (has("route") && (p = call("list_routes", "{}"))) return p;
  if ((has("status") || has("health")) && (p = call("get_status", "{}"))) return p;
  if ((has("replay") || has("quote") || has("price") || has("market data")) &&
      (p = call("replay", "{\"topic\":" + quoted(routeIn(t).marketTopic) + ",\"limit\":5}"))) {
    return p;
  }
  if ((has("explore") || has("topic")) && (p = call("explore", "{\"limit\":20}"))) return p;
  return std::nullopt;
}

// One sentence about one tool result.
std::string summary(const std::string& tool, const std::string& arguments, const std::string& output) {
  Value v;
  // Output that is not JSON is taken for the tool's error text and quoted whole.
  if (!json::decode(output, v)) return fmt::format("The {} tool did not succeed: {}", tool, output);
  Value args;
  (void)json::decode(arguments, args);
  // Valid JSON that is no list counts as an empty one, so the list tools then answer with their
  // "no ..." sentence. empty needs a name because items refers to it until the end of the method.
  const json::List empty;
  const json::List& items = v.isList() ? v.asList() : empty;

  if (tool == "list_routes") {
    std::vector<std::string> parts;
    for (const auto& r : items) {
      parts.push_back(fmt::format("{} on {} (route {}, tick size {})", member(r, "symbol"), member(r, "venue"),
                                  member(r, "route_id"), member(r, "tick_size")));
    }
    if (parts.empty()) return "There are no routes configured.";
    return fmt::format("{} configured: {}.", thereAre(parts.size(), "route", "routes"), joinAnd(parts));
  }
  if (tool == "get_positions") {
    std::vector<std::string> parts;
    for (const auto& p : items) {
      parts.push_back(fmt::format("{} {} {} at {} (mark {}, unrealized PnL {})", member(p, "side"), member(p, "size"),
                                  member(p, "symbol"), member(p, "avg_price"), member(p, "mark_price"),
                                  member(p, "unrealized_pnl")));
    }
    if (parts.empty()) return "There are no open positions.";
    return fmt::format("{}: {}.", thereAre(parts.size(), "open position", "open positions"), joinAnd(parts));
  }
  if (tool == "get_accounts") {
    std::vector<std::string> parts;
    for (const auto& a : items) {
      parts.push_back(fmt::format("{} on {} with a balance of {} {} (equity {})", member(a, "account_id"),
                                  member(a, "venue"), member(a, "balance"), member(a, "currency"), member(a, "equity")));
    }
    if (parts.empty()) return "There are no accounts.";
    return fmt::format("{}: {}.", thereAre(parts.size(), "account", "accounts"), joinAnd(parts));
  }
  if (tool == "get_open_orders") {
    std::vector<std::string> ids;
    // The items here are the order ids themselves, not objects, hence num and not member.
    for (const auto& o : items) ids.push_back(num(o));
    std::string topic = member(args, "topic");
    if (ids.empty()) return fmt::format("There are no open orders on {}.", topic);
    return fmt::format("{} on {}: {}.", thereAre(ids.size(), "open order", "open orders"), topic, joinAnd(ids));
  }
  if (tool == "get_order_history" || tool == "replay") {
    std::vector<std::string> parts;
    for (const auto& e : items) {
      std::string type = member(e, "type");
      Value payload;
      if (e.isMap()) {
        if (auto it = e.asMap().find("payload"); it != e.asMap().end()) payload = it->second;
      }
      // Only a replay shows prices: type "quote" with bid 99.5 and ask 100 reads "quote 99.5/100".
      // Other events show their status if the payload has one, or else the type alone.
      if (tool == "replay" && payload.isMap() && payload.asMap().count("bid")) {
        parts.push_back(fmt::format("{} {}/{}", type, member(payload, "bid"), member(payload, "ask")));
      } else if (payload.isMap() && payload.asMap().count("status")) {
        parts.push_back(fmt::format("{} ({})", type, member(payload, "status")));
      } else {
        parts.push_back(type);
      }
    }
    if (tool == "get_order_history") {
      std::string id = member(args, "order_id");
      if (parts.empty()) return fmt::format("Order {} has no recorded events.", id);
      return fmt::format("Order {} has {}: {}.", id, plural(parts.size(), "event", "events"), joinAnd(parts));
    }
    // Nothing is sorted here: "newest first" below relies on the order in which the tool returned
    // the messages.
    std::string topic = member(args, "topic");
    if (parts.empty()) return fmt::format("There is no recent traffic on {}.", topic);
    return fmt::format("The latest {} on {}, newest first: {}.", plural(parts.size(), "message", "messages"), topic,
                       joinAnd(parts));
  }
  if (tool == "get_status") {
    // The connection count sits one level down, in the "bus" object; without that object the
    // sentence shows "?" for it.
    Value bus;
    if (v.isMap()) {
      if (auto it = v.asMap().find("bus"); it != v.asMap().end()) bus = it->second;
    }
    return fmt::format("The platform reports status {}: up {} seconds, {} routes and {} bus connections.",
                       member(v, "status"), member(v, "uptime_seconds"), member(v, "routes"),
                       member(bus, "connections"));
  }
  if (tool == "explore") {
    std::vector<std::string> topics;
    for (const auto& i : items) topics.push_back(member(i, "topic"));
    if (topics.empty()) return "The explorer found no topics.";
    return fmt::format("The explorer lists {}: {}.", plural(topics.size(), "topic", "topics"), joinAnd(topics));
  }
  // Reached by tools that have no sentence of their own. An output of 200 bytes is shown whole,
  // one of 201 is cut to 200 plus "...".
  std::string shown = output.size() > 200 ? output.substr(0, 200) + "..." : output;
  return fmt::format("The {} tool answered: {}", tool, shown);
}

Plan answerFromTools(const std::vector<MessageIn>& msgs) {
  std::size_t end = msgs.size();
  // Walks back over the trailing run of tool messages. For user, assistant, tool, tool it stops at
  // 2, so the message at 1 is the caller whose calls give each result its tool name and arguments.
  std::size_t first = end;
  while (first > 0 && msgs[first - 1].role == "tool") --first;
  std::vector<std::string> sentences;
  const MessageIn* caller = first > 0 ? &msgs[first - 1] : nullptr;
  for (std::size_t i = first; i < end; ++i) {
    std::string tool = "unknown";
    std::string args = "{}";
    if (caller) {
      for (const auto& c : caller->toolCalls) {
        // The loop does not stop at a match, so if two calls share an id, the later one describes
        // both results.
        if (c.id == msgs[i].toolCallId) {
          tool = c.function.name;
          args = c.function.arguments.value_or("{}");
        }
      }
    }
    sentences.push_back(summary(tool, args, contentText(msgs[i].content)));
  }
  std::string text;
  for (const auto& s : sentences) text += (text.empty() ? "" : " ") + s;
  return Plan{Plan::Kind::Text, {}, {}, text};
}

// A short quote of a text: its first words.
std::string excerpt(const std::string& text, std::size_t words) {
  std::string out;
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only trailing white space was left, so the text ends here without dots.
    if (start == i) break;
    // Tested only once a further word has been found, so the dots appear only when something is
    // left out: with a limit of 2, "a b" stays as it is and "a b c" becomes "a b...".
    if (n == words) return out + "...";
    out += (out.empty() ? "" : " ") + text.substr(start, i - start);
    ++n;
  }
  return out;
}

Plan answerFromConversation(const std::vector<MessageIn>& msgs) {
  std::vector<std::string> questions;
  std::vector<std::string> tools;
  std::string lastAnswer;
  std::size_t earlier = 0;
  // Leaves out the last message, which is the one being answered. For system, user, assistant,
  // user this counts two earlier messages and one question. Tool messages are counted but not
  // quoted.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    const MessageIn& m = msgs[i];
    if (m.role == "system" || m.role == "developer") continue;
    ++earlier;
    if (m.role == "user") questions.push_back(contentText(m.content));
    if (m.role == "assistant") {
      for (const auto& c : m.toolCalls) {
        // A search in a vector, not a set, keeps the tools in the order of their first use.
        if (std::find(tools.begin(), tools.end(), c.function.name) == tools.end()) tools.push_back(c.function.name);
      }
      // Messages that only call tools have no text and must not wipe out the last real answer.
      if (std::string t = contentText(m.content); !t.empty()) lastAnswer = t;
    }
  }
  // System and developer messages do not count, so a thread that opens with instructions still
  // gets the greeting.
  if (earlier == 0) {
    return Plan{Plan::Kind::Text, {}, {},
                "Hello! I am the scripted model of the Tradeloom simulator. Ask me about the routes, positions, "
                "accounts, open orders or the platform status, and I will look them up with the platform's tools."};
  }
  std::string text = fmt::format("I can see {} in this thread.", plural(earlier, "earlier message", "earlier messages"));
  if (!questions.empty()) {
    text += fmt::format(" Your first question was \"{}\"", excerpt(questions.front(), 20));
    if (questions.size() > 1) text += fmt::format(" and your latest one was \"{}\"", excerpt(questions.back(), 20));
    // The quote may bring its own end mark. "Any orders?" needs no full stop after it, and neither
    // does an excerpt cut with "...".
    if (!text.ends_with("?\"") && !text.ends_with("!\"") && !text.ends_with(".\"")) text += ".";
  }
  if (!tools.empty()) {
    std::vector<std::string> named;
    for (const auto& t : tools) named.push_back(t);
    text += fmt::format(" To answer, I used {}.", joinAnd(named));
  }
  if (!lastAnswer.empty()) text += fmt::format(" My last answer began: \"{}\"", excerpt(lastAnswer, 12));
  text += " What else would you like to know?";
  return Plan{Plan::Kind::Text, {}, {}, text};
}

// The error phrase is tested before the tools, so "simulate an error in my orders" fails and calls
// nothing. A user text without a usable tool, and a last message of another role, fall through to
// the conversation.
Plan decide(const ChatBody& b) {
  const MessageIn& last = b.messages.back();
  if (last.role == "tool") return answerFromTools(b.messages);
  if (last.role == "user") {
    std::string text = contentText(last.content);
    if (lower(text).find("simulate an error") != std::string::npos) {
      return Plan{Plan::Kind::Fail, {}, {}, "Something is about to go wrong"};
    }
    std::set<std::string> offered;
    for (const auto& t : b.tools) offered.insert(t.function.name);
    if (auto p = toolFor(text, offered)) return *p;
  }
  return answerFromConversation(b.messages);
}

// The words of a text, each but the first with the space before it.
std::vector<std::string> words(const std::string& text) {
  // The pieces put together give back the exact text, so a client can simply append them: "a  b "
  // becomes "a", "  b" and " ". Only blanks split; a line break stays inside its piece.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] == ' ') ++i;
    while (i < text.size() && text[i] != ' ') ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Argument text in about three fragments.
std::vector<std::string> fragments(const std::string& args) {
  std::vector<std::string> out;
  // Rounded up, so there are never more than three fragments: 8 bytes give a step of 3 and pieces
  // of 3, 3 and 2, while "{}" gives two pieces of 1.
  std::size_t step = std::max<std::size_t>(1, (args.size() + 2) / 3);
  for (std::size_t i = 0; i < args.size(); i += step) out.push_back(args.substr(i, step));
  return out;
}

}  // namespace

SimModel::SimModel(Options options) : opt_(std::move(options)) {}

void SimModel::serve(HttpExchange& ex) {
  const HttpRequest& req = ex.request();
  // Without a "?" find returns npos, and substr then takes the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  // Sends a complete response, so it may only be used before ex.start, and the caller must return
  // right after it.
  auto refuse = [&](const Refusal& r) {
    if (opt_.log) logf("sim model: {} {} {}: {}", req.method, path, r.status, r.message);
    ex.respond(r.status, {{"Content-Type", "application/json"}}, refusalBody(r));
  };
  if (path != "/v1/chat/completions") {
    return refuse(Refusal{404, fmt::format("Invalid URL ({} {})", req.method, path)});
  }
  if (req.method != "POST") {
    return refuse(Refusal{405, fmt::format("Method {} is not allowed on {}: use POST", req.method, path)});
  }
  auto auth = req.header("Authorization");
  // "Bearer " is 7 characters long, so a size of 7 means an empty key. The key itself is not
  // compared with anything.
  if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7) {
    return refuse(Refusal{401,
                          "You didn't provide an API key. You need to provide your API key in an Authorization header "
                          "using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).",
                          "", "invalid_api_key"});
  }
  ChatBody body;
  if (auto r = json::decode(req.body, body); !r) {
    return refuse(Refusal{400, "We could not parse the JSON body of your request: " + r.error().text()});
  }
  if (auto r = check(body)) return refuse(*r);

  Plan plan = decide(body);
  // Taken after the checks, so refused requests use up no number. The atomic increment gives
  // exchanges served at the same time different ids; the first is chatcmpl-sim000001.
  std::uint64_t n = ++completions_;
  const std::string id = fmt::format("chatcmpl-sim{:06}", n);
  const std::int64_t created = static_cast<std::int64_t>(std::time(nullptr));
  // With max_completion_tokens 0 and max_tokens 5 the budget is 5.
  std::int64_t budget = body.maxCompletionTokens > 0 ? body.maxCompletionTokens : body.maxTokens;

  // Builds one server-sent event; the blank line at its end is what closes it. delta is inserted
  // as raw JSON, so it must already be a valid object. An empty finish is written as null, which
  // marks a chunk that others follow.
  auto chunk = [&](std::string_view delta, std::string_view finish) {
    std::string s = "data: {\"id\":\"" + id + "\",\"object\":\"chat.completion.chunk\",\"created\":" +
                    std::to_string(created) + ",\"model\":";
    json::appendString(s, body.model);
    s += ",\"system_fingerprint\":\"fp_tradeloom_sim\",\"choices\":[{\"index\":0,\"delta\":";
    s += delta;
    s += ",\"logprobs\":null,\"finish_reason\":";
    if (finish.empty()) {
      s += "null";
    } else {
      json::appendString(s, finish);
    }
    s += "}]}\n\n";
    return s;
  };
  auto textDelta = [](std::string_view text) {
    std::string d = "{\"content\":";
    json::appendString(d, text);
    return d + "}";
  };
  // Sends a piece after the delay; false when the client has gone.
  bool firstPiece = true;
  auto send = [&](const std::string& piece) {
    // The wait comes before each piece but the first, so an answer begins at once and no time
    // passes after its end. It also notices a client that leaves during the delay; with no delay,
    // only the result of write tells.
    if (!firstPiece && opt_.wordDelay.count() > 0 && ex.waitClientGone(opt_.wordDelay)) return false;
    firstPiece = false;
    return ex.write(piece);
  };

  if (opt_.log) {
    if (plan.kind == Plan::Kind::ToolCall) {
      logf("sim model: {} messages -> tool call {} {}", body.messages.size(), plan.tool, plan.arguments);
    } else {
      // Counts the words of the whole plan, before the budget cuts any.
      logf("sim model: {} messages -> {} ({} words)", body.messages.size(),
           plan.kind == Plan::Kind::Fail ? "an error" : "text", words(plan.text).size());
    }
  }
  // From here on the status is fixed at 200, so a later failure can only be told as an event in
  // the stream.
  ex.start(200, {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}});

  if (plan.kind == Plan::Kind::ToolCall) {
    const std::string callId = fmt::format("call_sim{:06}", n);
    // Only this opening piece carries the id and the name. The fragments that follow have just
    // index 0 to tie them to it, so it must go out before them. The budget does not apply to tool
    // calls.
    std::string open = "{\"tool_calls\":[{\"index\":0,\"id\":\"" + callId +
                       "\",\"type\":\"function\",\"function\":{\"name\":";
    json::appendString(open, plan.tool);
    open += ",\"arguments\":\"\"}}]}";
    if (!send(chunk(R"({"role":"assistant","content":null,"refusal":null})", ""))) return;
    if (!send(chunk(open, ""))) return;
    for (const auto& f : fragments(plan.arguments)) {
      std::string d = "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":";
      json::appendString(d, f);
      d += "}}]}";
      if (!send(chunk(d, ""))) return;
    }
    if (!send(chunk("{}", "tool_calls"))) return;
    send("data: [DONE]\n\n");
    return;
  }

  if (!send(chunk(R"({"role":"assistant","content":"","refusal":null})", ""))) return;
  std::string finish = "stop";
  std::int64_t sent = 0;
  for (const auto& w : words(plan.text)) {
    // Tested before a word is sent: a budget of 3 on five words sends three and ends with
    // "length". With exactly three words the loop runs out first and the finish stays "stop".
    if (budget > 0 && sent == budget) {
      finish = "length";
      break;
    }
    if (!send(chunk(textDelta(w), ""))) return;
    ++sent;
  }
  // A failing answer ends with the error event alone, with no finish reason and no [DONE], so the
  // client sees a stream that broke off after some text.
  if (plan.kind == Plan::Kind::Fail) {
    send("data: {\"error\":{\"message\":\"The simulated model failed on purpose.\",\"type\":\"server_error\","
         "\"param\":null,\"code\":null}}\n\n");
    return;
  }
  if (!send(chunk("{}", finish))) return;
  send("data: [DONE]\n\n");
}

}  // namespace tl::sim
