/*
 * Turns what a turn has to say into JSON "pub" commands for the outbound queue. A durable record
 * has its payload encoded first and is then wrapped in an envelope; a change notification goes
 * straight to text. In both cases the id and time are stamped when the frame is built, so a wait
 * for room does not show in ts. Most operations try the queue and then wait for room, while the
 * tryPublishText pair never waits: it gives up or fills a place reserved earlier.
 */
#include "agent/event_publisher.h"

#include <chrono>

#include "agent/agent_records.h"
#include "agent/message_id.h"
#include "base/log.h"
#include "base/redact.h"
#include "bus/outbound_queue.h"
#include "bus/wire.h"
#include "json/out.h"

namespace tl::agent {

namespace {

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        std::optional<ChangeEvent> event) {
  json::Writer w;
  // The fixed part covers keys, id, time and source; a topic of 40 bytes with a text of 10
  // reserves 242. This is an estimate only: text that grows when escaped just makes the string
  // grow.
  w.out.reserve(192 + topic.size() + (event ? event->text.size() + event->toolName.size() + event->error.size() : 0));
  json::Out o(w);
  o.beginObject()
      .member<"cmd", "pub">()
      .key<"body">()
      .beginObject()
      .member<"id">(id)
      .member<"type", "changes">()
      .member<"version", "1.1">()
      .member<"ts">(ts)
      .member<"source">(source)
      .member<"topic">(topic)
      .key<"payload">()
      .beginObject()
      .key<"data">();
  if (event) {
    // The members of AgentStreamEvent other than its type are left out when empty.
    o.beginObject()
        .member<"type">(event->type)
        .member<"text">(event->text, json::kOmitEmpty)
        .member<"tool_name">(event->toolName, json::kOmitEmpty)
        .member<"error">(event->error, json::kOmitEmpty)
        .endObject();
  } else {
    o.null();
  }
  // Closes payload, body and the command itself, in that order; data's own object was closed
  // above.
  o.endObject().endObject().endObject();
  return std::move(w.out);
}

Task<bool> EventPublisher::put(const Ctx& ctx, std::string frame) {
  // Room now: no task switch at all.
  if (queue_->tryPut(frame)) co_return true;
  // Relies on a refused tryPut leaving frame unmoved, since the same string is handed over here.
  co_return co_await queue_->put(std::move(frame), ctx);
}

Task<bool> EventPublisher::publishRecord(const Ctx& ctx, const std::string& thread, const std::string& type,
                                         const std::string& role, std::string payload) {
  bus::Envelope e;
  e.id = generateMessageId();
  e.ts = wallClockNs();
  e.type = type;
  e.version = "1.1";
  e.source = source_;
  // Records leave the service name out of the topic, unlike changes. For source "svc" and thread
  // "t1" the topics are "agent.t1" for records, "agent.svc.t1.thinking" for the thinking notice
  // and "changes.service.svc.t1" for events.
  e.topic = "agent." + thread;
  e.durable = true;
  e.ttl = threadTtlSeconds_;
  // For a tool call this is the only place the role is stored, as its payload has no such member.
  e.persistentMeta = {{"role", json::Value(role)}, {"thread_id", json::Value(thread)}};
  e.payload = json::Raw(std::move(payload));
  // e is moved into the command here, so the log line below has to use type, not e.type.
  auto frame = json::encode(bus::ClientCmd{"pub", "", std::move(e)});
  if (!frame) {
    // Cannot be sent: dropped, and said.
    logf("{}: agent: marshal {}: {}", source_, type, frame.error());
    co_return false;
  }
  co_return co_await put(ctx, std::move(*frame));
}

Task<bool> EventPublisher::publishMessage(const Ctx& ctx, const std::string& thread, const std::string& role,
                                          const std::string& text) {
  auto payload = json::encode(AgentMessagePayload{role, text});
  if (!payload) {
    logf("{}: agent: marshal agent.message: {}", source_, payload.error());
    co_return false;
  }
  co_return co_await publishRecord(ctx, thread, "agent.message", role, std::move(*payload));
}

Task<bool> EventPublisher::publishToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolUseId,
                                           const std::string& toolName, const std::string& output,
                                           std::string_view input, const std::string& errorText) {
  // The struct takes the tool's name before its use id, the reverse of the parameters. Both are
  // strings, so a swap would compile unnoticed.
  AgentToolCallPayload p{toolName, toolUseId, json::Raw(), output, errorText};
  // No arguments at all is no input: stored as null, so the record is kept.
  if (!input.empty()) p.input = json::Raw(input);
  auto payload = json::encode(p);
  if (!payload) {
    logf("{}: agent: marshal agent.tool_call: {}", source_, payload.error());
    co_return false;
  }
  co_return co_await publishRecord(ctx, thread, "agent.tool_call", "assistant", std::move(*payload));
}

Task<bool> EventPublisher::publishThinking(const Ctx& ctx, const std::string& thread) {
  std::string topic = "agent." + source_ + "." + thread + ".thinking";
  std::string frame = changeFrame(generateMessageId(), wallClockNs(), source_, topic, std::nullopt);
  co_return co_await put(ctx, std::move(frame));
}

std::string EventPublisher::threadChangeFrame(const std::string& thread, ChangeEvent event) const {
  constexpr std::string_view kPrefix = "changes.service.";
  std::string topic;
  topic.reserve(kPrefix.size() + source_.size() + 1 + thread.size());
  topic.append(kPrefix).append(source_).append(".").append(thread);
  char id[kMessageIdLength];
  // Writes exactly 20 characters and no terminating null, which is why the length is passed along
  // with the pointer below.
  generateMessageId(id);
  // The event's views need to live only until this returns; the frame holds its own copy of the
  // text.
  return changeFrame(std::string_view(id, sizeof id), wallClockNs(), source_, topic, event);
}

bool EventPublisher::tryPublishText(const std::string& thread, std::string_view text) {
  // Asked first so that a full queue does not cost building a frame; tryPut still has the final
  // word.
  if (!queue_->hasRoom()) return false;
  std::string frame = threadChangeFrame(thread, ChangeEvent{"text_delta", text, {}, {}});
  return queue_->tryPut(frame);
}

bool EventPublisher::tryPublishText(const std::string& thread, std::string_view text,
                                    std::optional<bus::OutboundQueue::Reservation>& kept) {
  if (!kept) return tryPublishText(thread, text);
  std::optional<bus::OutboundQueue::Reservation> place = std::move(kept);
  // A moved-from optional still counts as engaged, so without the reset the next call would try to
  // fill a place already used up.
  kept.reset();
  place->fill(threadChangeFrame(thread, ChangeEvent{"text_delta", text, {}, {}}));
  return true;
}

Task<std::optional<bus::OutboundQueue::Reservation>> EventPublisher::reserveText(const Ctx& ctx) {
  auto place = co_await queue_->reserve(ctx);
  co_return place;
}

Task<bool> EventPublisher::publishText(const Ctx& ctx, const std::string& thread, std::string text) {
  // On every fragment's path: one task frame, and a second only to wait.
  std::string frame = threadChangeFrame(thread, ChangeEvent{"text_delta", text, {}, {}});
  if (queue_->tryPut(frame)) co_return true;
  co_return co_await queue_->put(std::move(frame), ctx);
}

Task<bool> EventPublisher::publishToolUse(const Ctx& ctx, const std::string& thread, const std::string& toolName) {
  co_return co_await put(ctx, threadChangeFrame(thread, ChangeEvent{"tool_call", {}, toolName, {}}));
}

Task<bool> EventPublisher::publishEnd(const Ctx& ctx, const std::string& thread) {
  // The empty members are left out, so data is just {"type":"end"}.
  co_return co_await put(ctx, threadChangeFrame(thread, ChangeEvent{"end", {}, {}, {}}));
}

Task<bool> EventPublisher::publishError(const Ctx& ctx, const std::string& thread, const Error& err) {
  // An error's text may carry what a peer sent back, a key among it.
  const std::string text = redact(err.text());
  co_return co_await put(ctx, threadChangeFrame(thread, ChangeEvent{"error", {}, {}, text}));
}

}  // namespace tl::agent
