#include "model/chat_request.h"

#include <utility>

#include "json/json.h"
#include "json/out.h"
#include "json/writer.h"

namespace tl::model {

std::string_view roleName(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
  }
  return "user";
}

ChatMessage ChatMessage::system(json::Str content) {
  ChatMessage m;
  m.role = ChatRole::System;
  m.content = std::move(content);
  return m;
}

ChatMessage ChatMessage::user(json::Str content) {
  ChatMessage m;
  m.role = ChatRole::User;
  m.content = std::move(content);
  return m;
}

ChatMessage ChatMessage::assistant(std::optional<json::Str> content, std::vector<ToolCall> toolCalls) {
  ChatMessage m;
  m.role = ChatRole::Assistant;
  m.content = std::move(content);
  m.toolCalls = std::move(toolCalls);
  return m;
}

ChatMessage ChatMessage::tool(std::string toolCallId, json::Str content) {
  ChatMessage m;
  m.role = ChatRole::Tool;
  m.content = std::move(content);
  m.toolCallId = std::move(toolCallId);
  return m;
}

// The body is written member by member rather than through field tables:
// the members of a message depend on its role (content written as "" or
// left out, tool calls only on assistant messages, tool_call_id only on
// tool messages), every tool call and tool carries the constant
// "type":"function", and a text rebuilt from stored history is written as
// the literal it was stored as. The tests pin the bytes.
namespace {

void writeToolCall(json::Out& o, const ToolCall& c) {
  o.beginObject()
      .member<"id">(c.id)
      .key<"function">()
      .beginObject()
      .member<"arguments">(c.arguments)
      .member<"name">(c.name)
      .endObject()
      .member<"type", "function">()
      .endObject();
}

void writeMessage(json::Out& o, const ChatMessage& m) {
  static const json::Str kEmpty;
  const json::Str& content = m.content ? *m.content : kEmpty;
  o.beginObject();
  switch (m.role) {
    case ChatRole::System:
    case ChatRole::User:
      o.member<"content">(content);
      break;
    case ChatRole::Assistant:
      if (m.content) o.member<"content">(content);
      if (!m.toolCalls.empty()) {
        o.key<"tool_calls">().beginArray();
        for (const ToolCall& c : m.toolCalls) writeToolCall(o.item(), c);
        o.endArray();
      }
      break;
    case ChatRole::Tool:
      o.member<"content">(content).member<"tool_call_id">(m.toolCallId);
      break;
  }
  switch (m.role) {
    case ChatRole::System: o.member<"role", "system">(); break;
    case ChatRole::User: o.member<"role", "user">(); break;
    case ChatRole::Assistant: o.member<"role", "assistant">(); break;
    case ChatRole::Tool: o.member<"role", "tool">(); break;
  }
  o.endObject();
}

void writeTool(json::Out& o, const ChatToolDefinition& t) {
  o.beginObject()
      .key<"function">()
      .beginObject()
      .member<"name">(t.name)
      .member<"description">(t.description);
  if (t.parameters) o.member<"parameters">(*t.parameters);
  o.endObject().member<"type", "function">().endObject();
}

}  // namespace

Result<std::string> encodeChatRequest(const ChatRequest& request, bool stream) {
  json::Writer w;
  w.out.reserve(256);
  json::Out o(w);
  o.beginObject().key<"messages">().beginArray();
  for (const ChatMessage& m : request.messages) writeMessage(o.item(), m);
  o.endArray().member<"model">(request.model).member<"max_completion_tokens">(request.maxCompletionTokens);
  if (!request.tools.empty()) {
    o.key<"tools">().beginArray();
    for (const ChatToolDefinition& t : request.tools) writeTool(o.item(), t);
    o.endArray();
  }
  if (stream) {
    o.member<"stream">(true);
    if (request.includeUsage) o.key<"stream_options">().beginObject().member<"include_usage">(true).endObject();
  }
  o.endObject();
  if (w.failed()) return Unexpected(*w.error());
  return std::move(w.out);
}

}  // namespace tl::model
