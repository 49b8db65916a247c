// The payloads of what a turn publishes: the durable conversation records
// (agent.message, agent.tool_call) and the change notifications, with their
// JSON shapes.
#pragma once

#include <string>

#include "json/json.h"

namespace tl {

// The text members are json::Str so that stored records read back for a
// turn's history go into the model request without decoding and escaping
// them again.
struct AgentMessagePayload {
  std::string role;  // "user" or "assistant"
  json::Str text;
};

struct AgentToolCallPayload {
  std::string toolName;
  std::string toolUseId;
  json::Raw input;  // the arguments as JSON; absent: null
  json::Str output;
  json::Str error;
};

struct ChangesPayload {
  bool deleted = false;
  json::Raw data;  // absent: null
};

struct AgentStreamEvent {
  std::string type;  // "text_delta", "tool_call", "end" or "error"
  std::string text;
  std::string toolName;
  std::string error;
};

}  // namespace tl

template <>
struct tl::json::Shape<tl::AgentMessagePayload> {
  static constexpr Field<AgentMessagePayload> kFields[] = {
      field<&AgentMessagePayload::role>("role"),
      field<&AgentMessagePayload::text>("text"),
  };
};

template <>
struct tl::json::Shape<tl::AgentToolCallPayload> {
  static constexpr Field<AgentToolCallPayload> kFields[] = {
      field<&AgentToolCallPayload::toolName>("tool_name"),
      field<&AgentToolCallPayload::toolUseId>("tool_use_id"),
      field<&AgentToolCallPayload::input>("input"),
      field<&AgentToolCallPayload::output>("output", kOmitEmpty),
      field<&AgentToolCallPayload::error>("error", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ChangesPayload> {
  static constexpr Field<ChangesPayload> kFields[] = {
      field<&ChangesPayload::deleted>("deleted", kOmitEmpty),
      field<&ChangesPayload::data>("data"),
  };
};

template <>
struct tl::json::Shape<tl::AgentStreamEvent> {
  static constexpr Field<AgentStreamEvent> kFields[] = {
      field<&AgentStreamEvent::type>("type"),
      field<&AgentStreamEvent::text>("text", kOmitEmpty),
      field<&AgentStreamEvent::toolName>("tool_name", kOmitEmpty),
      field<&AgentStreamEvent::error>("error", kOmitEmpty),
  };
};
