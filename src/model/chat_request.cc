#include "model/chat_request.h"

#include <utility>

#include "json/json.h"
#include "json/writer.h"

namespace tl {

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

// The body is written here by hand rather than through field tables: the
// members of a message depend on its role (content written as "" or left
// out, tool calls only on assistant messages, tool_call_id only on tool
// messages), every tool call and tool carries the constant
// "type":"function", and a text rebuilt from stored history is written as
// the literal it was stored as. The tests pin the bytes.
namespace {

void key(std::string& o, std::string_view k) {
  o.push_back('"');
  o.append(k);
  o.append("\":", 2);
}

void writeToolCall(std::string& o, const ToolCall& c) {
  o.push_back('{');
  key(o, "id");
  json::appendString(o, c.id);
  o.push_back(',');
  key(o, "function");
  o.push_back('{');
  key(o, "arguments");
  json::appendString(o, c.arguments);
  o.push_back(',');
  key(o, "name");
  json::appendString(o, c.name);
  o.append("},\"type\":\"function\"}");
}

void writeMessage(std::string& o, const ChatMessage& m) {
  static const json::Str kEmpty;
  const json::Str& content = m.content ? *m.content : kEmpty;
  o.push_back('{');
  switch (m.role) {
    case ChatRole::System:
    case ChatRole::User:
      key(o, "content");
      content.appendJson(o);
      o.push_back(',');
      break;
    case ChatRole::Assistant:
      if (m.content) {
        key(o, "content");
        content.appendJson(o);
        o.push_back(',');
      }
      if (!m.toolCalls.empty()) {
        key(o, "tool_calls");
        o.push_back('[');
        for (std::size_t i = 0; i < m.toolCalls.size(); ++i) {
          if (i > 0) o.push_back(',');
          writeToolCall(o, m.toolCalls[i]);
        }
        o.append("],", 2);
      }
      break;
    case ChatRole::Tool:
      key(o, "content");
      content.appendJson(o);
      o.push_back(',');
      key(o, "tool_call_id");
      json::appendString(o, m.toolCallId);
      o.push_back(',');
      break;
  }
  key(o, "role");
  o.push_back('"');
  o.append(roleName(m.role));
  o.append("\"}", 2);
}

void writeTool(json::Writer& w, const ChatToolDefinition& t) {
  std::string& o = w.out;
  o.push_back('{');
  key(o, "function");
  o.push_back('{');
  key(o, "name");
  json::appendString(o, t.name);
  o.push_back(',');
  key(o, "description");
  json::appendString(o, t.description);
  if (t.parameters) {
    o.push_back(',');
    key(o, "parameters");
    json::encodeValue(w, *t.parameters);
  }
  o.append("},\"type\":\"function\"}");
}

}  // namespace

Result<std::string> encodeChatRequest(const ChatRequest& request, bool stream) {
  json::Writer w;
  std::string& o = w.out;
  o.reserve(256);
  o.push_back('{');
  key(o, "messages");
  o.push_back('[');
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) o.push_back(',');
    writeMessage(o, request.messages[i]);
  }
  o.append("],", 2);
  key(o, "model");
  json::appendString(o, request.model);
  o.push_back(',');
  key(o, "max_completion_tokens");
  json::appendInt(o, request.maxCompletionTokens);
  if (!request.tools.empty()) {
    o.push_back(',');
    key(o, "tools");
    o.push_back('[');
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
      if (i > 0) o.push_back(',');
      writeTool(w, request.tools[i]);
    }
    o.push_back(']');
  }
  if (stream) {
    o.append(",\"stream\":true");
    if (request.includeUsage) o.append(",\"stream_options\":{\"include_usage\":true}");
  }
  o.push_back('}');
  if (w.failed()) return Unexpected(*w.error());
  return std::move(o);
}

}  // namespace tl
