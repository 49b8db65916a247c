/*
 * Replays stored envelopes in order into chat messages, and trims the result. An assistant message
 * stays open while tool calls are added to it; their results are gathered apart and follow it once
 * the next message or the end of the input closes it. Trimming starts at a user message so that no
 * tool result is kept without its call.
 */
#include "agent/history.h"

#include <optional>
#include <utility>

#include "agent/agent_records.h"
#include "json/json.h"

namespace tl::agent {

std::vector<model::ChatMessage> reconstructMessages(const std::vector<bus::Envelope>& envelopes) {
  std::vector<model::ChatMessage> out;
  std::optional<model::ChatMessage> pending;  // an assistant message collecting tool calls
  std::vector<model::ChatMessage> toolMessages;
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
      // Comes after the decode, so an unreadable record does not split an assistant message from
      // its later calls.
      flush();
      if (p.role == "assistant") {
        pending =
            model::ChatMessage::assistant(p.text.empty() ? std::nullopt : std::optional<json::Str>(std::move(p.text)));
      } else {
        out.push_back(model::ChatMessage::user(std::move(p.text)));
      }
    } else if (e.type == "agent.tool_call") {
      AgentToolCallPayload p;
      if (!json::decode(e.payload.view(), p)) continue;
      // A call with no open assistant message, such as one right after a user message, gets one
      // without text.
      if (!pending) pending = model::ChatMessage::assistant(std::nullopt);
      pending->toolCalls.push_back(model::ToolCall{p.toolUseId, p.toolName, p.input.text()});
      toolMessages.push_back(
          model::ChatMessage::tool(p.toolUseId, p.error.empty() ? std::move(p.output) : std::move(p.error)));
    }
  }
  flush();
  return out;
}

std::vector<model::ChatMessage> windowHistory(std::vector<model::ChatMessage> messages, std::int64_t n) {
  if (n <= 0 || static_cast<std::int64_t>(messages.size()) <= n) return messages;
  // With 6 messages and n = 3 this is index 3; if the next user message is at 4, two remain.
  std::size_t start = messages.size() - static_cast<std::size_t>(n);
  while (start < messages.size() && messages[start].role != model::ChatRole::User) ++start;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(start));
  return messages;
}

}  // namespace tl::agent
