/*
 * Turns a turn's messages, tool calls and stream events into JSON "pub" frames and hands them to
 * the outbound queue. Durable records go through publishRecord, which fills an Envelope and
 * encodes it; change notices are written straight to text by changeFrame. Both take a fresh id
 * from one process-wide state and a wall-clock time in nanoseconds. A frame is finished before the
 * queue is tried, and the task waits only when there is no room. Stream events share the scratch
 * topic_, so building their frames must not overlap.
 */
#include "publish.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "log.h"
#include "outbound_queue.h"
#include "wire.h"

namespace tl {

namespace {

// In ascending ASCII order, so encoded ids sort as text the way their bytes sort.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Three bytes from a hash of the machine id (or the host name).
std::uint32_t machineBytes() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, id) && !id.empty()) break;
  }
  if (id.empty()) {
    // Zero-filled and passed one byte short, so the name stays terminated even when it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  return static_cast<std::uint32_t>(fnv1a(id) & 0xFFFFFF);
}

// Set once at first use. Only the low 16 bits of the pid are kept, and the counter starts at a
// random 24-bit value, so processes with equal machine and process bytes are unlikely to repeat
// ids.
struct IdState {
  std::uint32_t machine = machineBytes();
  std::uint16_t process = static_cast<std::uint16_t>(::getpid());
  std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(std::random_device{}() & 0xFFFFFF)};
};

IdState& idState() {
  static IdState* s = new IdState();  // never destroyed: ids may be made while the process exits
  return *s;
}

void encodeId(const unsigned char b[12], char (&out)[kMessageIdLength]) {
  // 96 bits, five at a time from the most significant; the last character
  // holds the final bit followed by four zero bits.
  for (int i = 0; i < 20; ++i) {
    int bit = i * 5;
    unsigned v = 0;
    for (int k = 0; k < 5; ++k) {
      int pos = bit + k;
      v <<= 1;
      // Bit 0 is the top bit of b[0]: pos 10 is byte 1 shifted right by 5. Positions 96 to 99 add
      // only the zero from the shift, so the last character is '0' or 'g'. A first byte of 0x68
      // (01101000) starts the id with 01101 = 13, 'd'.
      if (pos < 96) v |= (b[pos / 8] >> (7 - pos % 8)) & 1u;
    }
    out[i] = kAlphabet[v];
  }
}

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Seconds go first and big-endian, which makes ids sort by time. Only the low 24 bits of counter
// are used. out gets no terminating null.
void messageIdAt(std::uint32_t seconds, std::uint32_t counter, char (&out)[kMessageIdLength]) {
  const IdState& s = idState();
  unsigned char b[12] = {
      static_cast<unsigned char>(seconds >> 24),      static_cast<unsigned char>(seconds >> 16),
      static_cast<unsigned char>(seconds >> 8),       static_cast<unsigned char>(seconds),
      static_cast<unsigned char>(s.machine >> 16),    static_cast<unsigned char>(s.machine >> 8),
      static_cast<unsigned char>(s.machine),          static_cast<unsigned char>(s.process >> 8),
      static_cast<unsigned char>(s.process),          static_cast<unsigned char>(counter >> 16),
      static_cast<unsigned char>(counter >> 8),       static_cast<unsigned char>(counter),
  };
  encodeId(b, out);
}

std::string messageIdAt(std::uint32_t seconds, std::uint32_t counter) {
  char id[kMessageIdLength];
  messageIdAt(seconds, counter, id);
  return std::string(id, sizeof id);
}

void generateMessageId(char (&out)[kMessageIdLength]) {
  // fetch_add gives the old value, hence the + 1. Relaxed order is enough, as only distinct values
  // matter. The mask below wraps 0xFFFFFF to 0, so ids of one process repeat only if 16,777,216
  // are made within one second.
  std::uint32_t counter = idState().counter.fetch_add(1, std::memory_order_relaxed) + 1;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  messageIdAt(static_cast<std::uint32_t>(secs.count()), counter & 0xFFFFFF, out);
}

std::string generateMessageId() {
  char id[kMessageIdLength];
  generateMessageId(id);
  return std::string(id, sizeof id);
}

namespace {

// Appends a member "key": text, unless the text is empty (the fields of
// AgentStreamEvent other than its type are left out when empty).
void appendMember(std::string& out, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
  json::appendString(out, text);
}

}  // namespace

std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        const AgentStreamEvent* event) {
  // Null is settled before the event is read; nullopt selects the overload that writes
  // "data":null.
  if (!event) return changeFrame(id, ts, source, topic, std::nullopt);
  return changeFrame(id, ts, source, topic, ChangeEvent{event->type, event->text, event->toolName, event->error});
}

std::string changeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                        std::optional<ChangeEvent> event) {
  std::string out;
  // Only a size estimate: escaping can make the text longer, and the string then grows.
  out.reserve(192 + topic.size() + (event ? event->text.size() + event->toolName.size() + event->error.size() : 0));
  out.append(R"({"cmd":"pub","body":{"id":)");
  json::appendString(out, id);
  out.append(R"(,"type":"changes","version":"1.1","ts":)");
  json::appendInt(out, ts);
  out.append(R"(,"source":)");
  json::appendString(out, source);
  out.append(R"(,"topic":)");
  json::appendString(out, topic);
  out.append(R"(,"payload":{"data":)");
  if (event) {
    // The type is written even when empty, so the commas of the members after it always follow
    // something.
    out.append(R"({"type":)");
    json::appendString(out, event->type);
    appendMember(out, "text", event->text);
    appendMember(out, "tool_name", event->toolName);
    appendMember(out, "error", event->error);
    out.push_back('}');
  } else {
    out.append("null");
  }
  // Closes the payload, the body and the command.
  out.append("}}}");
  return out;
}

Task<void> EventPublisher::put(const Ctx& ctx, std::string frame) {
  // Room now: no task switch at all.
  if (queue_->tryPut(frame)) co_return;
  co_await queue_->put(std::move(frame), ctx);
}

// payload must already be JSON, as it is embedded raw. The topic is "agent." plus the thread, and
// the role and thread are repeated in persistentMeta.
Task<void> EventPublisher::publishRecord(const Ctx& ctx, const std::string& thread, const std::string& type,
                                         const std::string& role, std::string payload) {
  Envelope e;
  e.id = generateMessageId();
  e.ts = wallClockNs();
  e.type = type;
  e.version = "1.1";
  e.source = source_;
  e.topic = "agent." + thread;
  e.durable = true;
  e.ttl = threadTtlSeconds_;
  e.persistentMeta = {{"role", json::Value(role)}, {"thread_id", json::Value(thread)}};
  e.payload = json::Raw(std::move(payload));
  auto frame = json::encode(ClientCmd{"pub", "", std::move(e)});
  if (!frame) co_return;  // cannot be sent: dropped
  co_await put(ctx, std::move(*frame));
}

Task<void> EventPublisher::publishChange(const Ctx& ctx, std::string topic, const AgentStreamEvent* event) {
  std::string frame = changeFrame(generateMessageId(), wallClockNs(), source_, topic, event);
  co_await put(ctx, std::move(frame));
}

// The role goes into both the payload and the record's metadata. A payload that does not encode is
// logged and dropped; the caller gets no error.
Task<void> EventPublisher::publishAgentMessage(const Ctx& ctx, const std::string& thread, const std::string& role,
                                               const std::string& text) {
  auto payload = json::encode(AgentMessagePayload{role, text});
  if (!payload) {
    logf("{}: agent: marshal agent.message: {}", source_, payload.error());
    co_return;
  }
  co_await publishRecord(ctx, thread, "agent.message", role, std::move(*payload));
}

// The record carries the role "assistant". Empty output or errorText is left out of the payload by
// its Shape.
Task<void> EventPublisher::publishToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolUseId,
                                           const std::string& toolName, const std::string& output,
                                           std::string_view input, const std::string& errorText) {
  AgentToolCallPayload p{toolName, toolUseId, json::Raw(), output, errorText};
  // No arguments at all is no input: stored as null, so the record is kept.
  if (!input.empty()) p.input = json::Raw(input);
  auto payload = json::encode(p);
  if (!payload) {
    logf("{}: agent: marshal agent.tool_call: {}", source_, payload.error());
    co_return;
  }
  co_await publishRecord(ctx, thread, "agent.tool_call", "assistant", std::move(*payload));
}

// For source "s" and thread "t" the topic is "agent.s.t.thinking", unlike the
// "changes.service.s.t" of stream events.
Task<void> EventPublisher::emitThinking(const Ctx& ctx, const std::string& thread) {
  std::string topic = "agent." + source_ + "." + thread + ".thinking";
  co_await publishChange(ctx, std::move(topic), nullptr);
}

std::string EventPublisher::changesFrame(const std::string& thread, const AgentStreamEvent& ev) {
  return deltaOrChangeFrame(thread, ev.type, ev.text, ev.toolName, ev.error);
}

// Refills topic_, reusing its storage, and reads it before returning; without a lock, two threads
// must not be in here at once. The returned frame owns its text, so the views need to last only
// for the call.
std::string EventPublisher::deltaOrChangeFrame(const std::string& thread, std::string_view type, std::string_view text,
                                               std::string_view toolName, std::string_view error) {
  topic_.assign("changes.service.").append(source_).append(".").append(thread);
  char id[kMessageIdLength];
  generateMessageId(id);
  return changeFrame(std::string_view(id, sizeof id), wallClockNs(), source_, topic_,
                     ChangeEvent{type, text, toolName, error});
}

Task<void> EventPublisher::emitChange(const Ctx& ctx, const std::string& thread, const AgentStreamEvent& ev) {
  std::string frame = changesFrame(thread, ev);
  co_await put(ctx, std::move(frame));
}

bool EventPublisher::tryStreamDelta(const std::string& thread, std::string_view text) {
  // Checked first so that a full queue costs neither a frame nor an id. The result of tryPut below
  // still decides what the caller is told.
  if (!queue_->hasRoom()) return false;
  std::string frame = deltaOrChangeFrame(thread, "text_delta", text, {}, {});
  return queue_->tryPut(frame);
}

Task<void> EventPublisher::streamDelta(const Ctx& ctx, const std::string& thread, std::string text) {
  // On every fragment's path: one task frame, and a second only to wait.
  std::string frame = deltaOrChangeFrame(thread, "text_delta", text, {}, {});
  if (queue_->tryPut(frame)) co_return;
  co_await queue_->put(std::move(frame), ctx);
}

Task<void> EventPublisher::streamToolCall(const Ctx& ctx, const std::string& thread, const std::string& toolName) {
  // ev lives in this task's frame, so the reference given to emitChange holds through the wait.
  // The empty text is omitted: {"type":"tool_call","tool_name":"x"}.
  AgentStreamEvent ev{"tool_call", "", toolName, ""};
  co_await emitChange(ctx, thread, ev);
}

// With its other members empty, the event's data is just {"type":"end"}.
Task<void> EventPublisher::streamEnd(const Ctx& ctx, const std::string& thread) {
  AgentStreamEvent ev{"end", "", "", ""};
  co_await emitChange(ctx, thread, ev);
}

// An error with empty text still sends the event, as {"type":"error"}.
Task<void> EventPublisher::streamError(const Ctx& ctx, const std::string& thread, const Error& err) {
  AgentStreamEvent ev{"error", "", "", err.text()};
  co_await emitChange(ctx, thread, ev);
}

}  // namespace tl
