// What a turn tells the bus: durable conversation records (agent.message,
// agent.tool_call) and live change notifications (the thinking notice and
// stream events), each a "pub" command on the outbound queue. Publishing
// waits while the queue is full; the turn's context cuts the wait short
// (the command is then dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"

namespace tl {

class OutboundQueue;
struct Envelope;

// The frame of a change notification ("pub" of a "changes" envelope with
// the event as its payload's data, or null), written in one pass because it
// is on the path of every text fragment. It is byte for byte what encoding
// the ClientCmd of that envelope gives (the tests hold the two together).
//
// The event is given as views of an AgentStreamEvent's members.
struct ChangeEvent {
  std::string_view type, text, toolName, error;
};
std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        std::optional<ChangeEvent> event);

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
  // The thinking notice: a change notification without an event ({"data":null}).
  Task<void> publishNotice(const Ctx& ctx, std::string topic);
  Task<void> put(const Ctx& ctx, std::string frame);
  // The frame of a change on the thread's changes topic.
  std::string changesFrame(const std::string& thread, const AgentStreamEvent& ev);
  std::string deltaOrChangeFrame(const std::string& thread, std::string_view type, std::string_view text,
                                 std::string_view toolName, std::string_view error);

  const std::string source_;
  const std::int64_t threadTtlSeconds_;
  OutboundQueue* queue_;
};

}  // namespace tl
