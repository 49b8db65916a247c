// What a turn tells the bus: durable conversation records (agent.message,
// agent.tool_call) and live change notifications (the thinking notice and
// the turn's events), each a "pub" command on the outbound queue.
// Publishing waits while the queue is full; the turn's context cuts the
// wait short (the command is then dropped, and the caller told).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "bus/outbound_queue.h"

namespace tl::bus {
struct Envelope;
}  // namespace tl::bus

namespace tl::agent {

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

// The publishing operations, one verb for all: each builds its frame and
// puts it on the queue, and says whether it went (false: nothing was
// published, because the turn's context ended the wait for room, or because
// a record could not be encoded, which is logged). Records are durable
// (agent.message, agent.tool_call); everything else is a change
// notification on the thread's changes topic. They read the service name,
// the ttl of durable records and the queue, nothing else, and keep no state
// between calls: concurrent turns share one publisher.
class EventPublisher {
 public:
  EventPublisher(std::string source, std::int64_t threadTtlSeconds, bus::OutboundQueue& queue)
      : source_(std::move(source)), threadTtlSeconds_(threadTtlSeconds), queue_(&queue) {}

  const std::string& source() const { return source_; }

  // Durable records.
  [[nodiscard]] Task<bool> publishMessage(const Ctx& ctx, const std::string& thread, const std::string& role,
                                          const std::string& text);
  [[nodiscard]] Task<bool> publishToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolUseId,
                                           const std::string& toolName, const std::string& output,
                                           std::string_view input, const std::string& errorText);

  // Change notifications. The thinking notice goes to its own topic with no
  // event ({"data":null}).
  [[nodiscard]] Task<bool> publishThinking(const Ctx& ctx, const std::string& thread);
  [[nodiscard]] Task<bool> publishText(const Ctx& ctx, const std::string& thread, std::string text);
  // The same when the queue has room now, without waiting: false (nothing
  // published) otherwise.
  [[nodiscard]] bool tryPublishText(const std::string& thread, std::string_view text);
  // The same into the place kept, when there is one (it is used up), else
  // as above.
  [[nodiscard]] bool tryPublishText(const std::string& thread, std::string_view text,
                                    std::optional<bus::OutboundQueue::Reservation>& kept);
  // Waits in the queue's line for a place for the next fragment; nothing
  // when the context ends first.
  [[nodiscard]] Task<std::optional<bus::OutboundQueue::Reservation>> reserveText(const Ctx& ctx);
  [[nodiscard]] Task<bool> publishToolUse(const Ctx& ctx, const std::string& thread, const std::string& toolName);
  [[nodiscard]] Task<bool> publishEnd(const Ctx& ctx, const std::string& thread);
  [[nodiscard]] Task<bool> publishError(const Ctx& ctx, const std::string& thread, const Error& err);

 private:
  [[nodiscard]] Task<bool> publishRecord(const Ctx& ctx, const std::string& thread, const std::string& type,
                                         const std::string& role, std::string payload);
  [[nodiscard]] Task<bool> put(const Ctx& ctx, std::string frame);
  // The change frame of an event on the thread's changes topic.
  std::string threadChangeFrame(const std::string& thread, ChangeEvent event) const;

  const std::string source_;
  const std::int64_t threadTtlSeconds_;
  bus::OutboundQueue* queue_;
};

}  // namespace tl::agent
