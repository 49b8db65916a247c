#include "agent/history.h"

#include <optional>
#include <utility>

#include "agent/agent_records.h"
#include "json/json.h"

namespace tl::agent {

std::vector<ChatMessage> reconstructMessages(const std::vector<bus::Envelope>& envelopes) {
  std::vector<ChatMessage> out;
  std::optional<ChatMessage> pending;  // an assistant message collecting tool calls
  std::vector<ChatMessage> toolMessages;
  auto flush = [&] {
    if (pending) out.push_back(std::move(*pending));
    pending.reset();
    for (auto& t : toolMessages) out.push_back(std::move(t));
    toolMessages.clear();
  };
  for (const auto& e : envelopes) {
    if (e.type == "agent.message") {
      AgentMessagePayload p;
      if (!json::decode(e.payload.view(), p)) continue;
      flush();
      if (p.role == "assistant") {
        pending = ChatMessage::assistant(p.text.empty() ? std::nullopt : std::optional<json::Str>(std::move(p.text)));
      } else {
        out.push_back(ChatMessage::user(std::move(p.text)));
      }
    } else if (e.type == "agent.tool_call") {
      AgentToolCallPayload p;
      if (!json::decode(e.payload.view(), p)) continue;
      if (!pending) pending = ChatMessage::assistant(std::nullopt);
      pending->toolCalls.push_back(ToolCall{p.toolUseId, p.toolName, p.input.text()});
      toolMessages.push_back(ChatMessage::tool(p.toolUseId, p.error.empty() ? std::move(p.output) : std::move(p.error)));
    }
  }
  flush();
  return out;
}

std::vector<ChatMessage> windowHistory(std::vector<ChatMessage> messages, std::int64_t n) {
  if (n <= 0 || static_cast<std::int64_t>(messages.size()) <= n) return messages;
  std::size_t start = messages.size() - static_cast<std::size_t>(n);
  while (start < messages.size() && messages[start].role != ChatRole::User) ++start;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(start));
  return messages;
}

}  // namespace tl::agent
