// The payloads of what a turn publishes: the durable conversation records
// (agent.message, agent.tool_call) and the change notifications, with their
// JSON shapes.
#pragma once

#include <string>

#include "json/json.h"

namespace tl::agent {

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

}  // namespace tl::agent

template <>
struct tl::json::Shape<tl::agent::AgentMessagePayload> {
  static constexpr Field<agent::AgentMessagePayload> kFields[] = {
      field<&agent::AgentMessagePayload::role>("role"),
      field<&agent::AgentMessagePayload::text>("text"),
  };
};

template <>
struct tl::json::Shape<tl::agent::AgentToolCallPayload> {
  static constexpr Field<agent::AgentToolCallPayload> kFields[] = {
      field<&agent::AgentToolCallPayload::toolName>("tool_name"),
      field<&agent::AgentToolCallPayload::toolUseId>("tool_use_id"),
      field<&agent::AgentToolCallPayload::input>("input"),
      field<&agent::AgentToolCallPayload::output>("output", kOmitEmpty),
      field<&agent::AgentToolCallPayload::error>("error", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::agent::ChangesPayload> {
  static constexpr Field<agent::ChangesPayload> kFields[] = {
      field<&agent::ChangesPayload::deleted>("deleted", kOmitEmpty),
      field<&agent::ChangesPayload::data>("data"),
  };
};

template <>
struct tl::json::Shape<tl::agent::AgentStreamEvent> {
  static constexpr Field<agent::AgentStreamEvent> kFields[] = {
      field<&agent::AgentStreamEvent::type>("type"),
      field<&agent::AgentStreamEvent::text>("text", kOmitEmpty),
      field<&agent::AgentStreamEvent::toolName>("tool_name", kOmitEmpty),
      field<&agent::AgentStreamEvent::error>("error", kOmitEmpty),
  };
};
