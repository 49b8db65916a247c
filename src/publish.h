// What a turn tells the bus: durable conversation records (agent.message,
// agent.tool_call) and live change notifications (the thinking notice and
// stream events), each a "pub" command on the outbound queue. Publishing
// waits while the queue is full; the turn's context cuts the wait short
// (the command is then dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "context.h"
#include "error.h"
#include "json/json.h"
#include "loop.h"

namespace tl {

class OutboundQueue;
struct Envelope;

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

// The frame of a change notification ("pub" of a "changes" envelope with
// the event as its payload's data, or null), written in one pass because it
// is on the path of every text fragment. It is byte for byte what encoding
// the ClientCmd of that envelope gives (the tests hold the two together).
std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        const AgentStreamEvent* event);
// The same from views of the event's members.
struct ChangeEvent {
  std::string_view type, text, toolName, error;
};
std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        std::optional<ChangeEvent> event);

// A fresh 20-character, time-ordered message id: 4 bytes of seconds, 3 of
// machine, 2 of process, 3 of a counter, in base 32 ("0-9a-v").
inline constexpr std::size_t kMessageIdLength = 20;
std::string generateMessageId();
void generateMessageId(char (&out)[kMessageIdLength]);
// The same for a given time and counter value (for tests).
std::string messageIdAt(std::uint32_t seconds, std::uint32_t counter);
void messageIdAt(std::uint32_t seconds, std::uint32_t counter, char (&out)[kMessageIdLength]);

// The publishing operations. They read the service name, the ttl of
// durable records and the queue, nothing else.
class EventPublisher {
 public:
  EventPublisher(std::string source, std::int64_t threadTtlSeconds, OutboundQueue& queue)
      : source_(std::move(source)), threadTtlSeconds_(threadTtlSeconds), queue_(&queue) {}

  const std::string& source() const { return source_; }

  Task<void> publishAgentMessage(const Ctx& ctx, const std::string& thread, const std::string& role,
                                 const std::string& text);
  Task<void> publishToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolUseId,
                             const std::string& toolName, const std::string& output, std::string_view input,
                             const std::string& errorText);
  Task<void> emitThinking(const Ctx& ctx, const std::string& thread);
  Task<void> emitChange(const Ctx& ctx, const std::string& thread, const AgentStreamEvent& ev);
  Task<void> streamDelta(const Ctx& ctx, const std::string& thread, std::string text);
  // The same when the queue has room now, without waiting: false (nothing
  // published) otherwise.
  bool tryStreamDelta(const std::string& thread, std::string_view text);
  Task<void> streamToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolName);
  Task<void> streamEnd(const Ctx& ctx, const std::string& thread);
  Task<void> streamError(const Ctx& ctx, const std::string& thread, const Error& err);

 private:
  Task<void> publishRecord(const Ctx& ctx, const std::string& thread, const std::string& type,
                           const std::string& role, std::string payload);
  // A change notification; no event: the thinking notice ({"data":null}).
  Task<void> publishChange(const Ctx& ctx, std::string topic, const AgentStreamEvent* event);
  Task<void> put(const Ctx& ctx, std::string frame);
  // The frame of a change on the thread's changes topic.
  std::string changesFrame(const std::string& thread, const AgentStreamEvent& ev);
  std::string deltaOrChangeFrame(const std::string& thread, std::string_view type, std::string_view text,
                                 std::string_view toolName, std::string_view error);

  const std::string source_;
  const std::int64_t threadTtlSeconds_;
  OutboundQueue* queue_;
  std::string topic_;  // scratch for the topic of a change (used before any wait)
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
