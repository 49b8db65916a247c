// A thread's stored history, rebuilt into the conversation sent to the model.
#pragma once

#include <cstdint>
#include <vector>

#include "bus/wire.h"
#include "model/chat_request.h"

namespace tl::agent {

// Rebuilds stored agent.message and agent.tool_call envelopes into the chat
// conversation: every assistant message with tool calls is followed by one
// tool message per call. Undecodable payloads and other types are skipped.
std::vector<model::ChatMessage> reconstructMessages(const std::vector<bus::Envelope>& envelopes);

// Cuts a rebuilt history to its last n messages, moved forward onto a user
// message (empty when there is none); n <= 0 keeps everything.
std::vector<model::ChatMessage> windowHistory(std::vector<model::ChatMessage> messages, std::int64_t n);

}  // namespace tl::agent
