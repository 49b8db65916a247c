// The request of a Chat Completions call: its records and their JSON body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tl::model {

enum class ChatRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view roleName(ChatRole role);

// One tool call: in an assistant message, gathered from a streamed answer,
// or rebuilt from stored history.
struct ToolCall {
  std::string id;         // the call id the model service gave
  std::string name;       // the tool's name
  std::string arguments;  // the arguments as JSON text, exactly as received or stored

  bool operator==(const ToolCall&) const = default;
};

// One message of the conversation sent to the model.
struct ChatMessage {
  ChatRole role = ChatRole::User;
  // System, user and tool messages always have content (possibly empty; an
  // absent one is written as ""); an assistant message may lack it.
  // A text; a message rebuilt from stored history may hold it as the JSON
  // literal it was stored as, written out again as it stands.
  std::optional<json::Str> content;
  std::vector<ToolCall> toolCalls;  // assistant messages only
  std::string toolCallId;               // tool messages only: the call this answers

  static ChatMessage system(json::Str content);
  static ChatMessage user(json::Str content);
  static ChatMessage assistant(std::optional<json::Str> content, std::vector<ToolCall> toolCalls = {});
  static ChatMessage tool(std::string toolCallId, json::Str content);

  bool operator==(const ChatMessage&) const = default;
};

// One function tool offered to the model.
struct ChatToolDefinition {
  std::string name;
  std::string description;            // always sent, also when empty
  std::optional<json::Map> parameters;  // the input schema; absent: no "parameters" key

  bool operator==(const ChatToolDefinition&) const = default;
};

// The request of one round.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::int64_t maxCompletionTokens = 0;
  std::vector<ChatToolDefinition> tools;  // no "tools" key when empty
  // A streamed request asks for the usage chunk after the last choice.
  bool includeUsage = false;

  bool operator==(const ChatRequest&) const = default;
};

// The JSON body of a Chat Completions call, compact and escaped by the
// service's JSON rules: "messages", "model", "max_completion_tokens",
// "tools" (only when there are tools) and, when stream is true, "stream":true
// last, then "stream_options":{"include_usage":true} when the request asks
// for usage. Fails only when a tool's parameters hold a number JSON cannot carry.
Result<std::string> encodeChatRequest(const ChatRequest& request, bool stream = true);

}  // namespace tl::model
