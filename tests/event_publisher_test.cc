/*
 * Checks the exact JSON frames that the agent's publisher puts on the outbound bus queue. Each
 * test publishes something, takes the resulting command off the queue and compares its text, with
 * the id and timestamp masked because they differ on every run. Conversation records are durable
 * and carry metadata, while change events carry neither. Further tests cover a full queue, the
 * hand-written change encoder against the generic one, and the form and ordering of message ids.
 */
#include "agent/event_publisher.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/agent_records.h"
#include "agent/message_id.h"
#include "base/format.h"
#include "bus/outbound_queue.h"
#include "bus/wire.h"
#include "frame_util.h"
#include "loop_util.h"
#include "test_util.h"

namespace tl {
namespace {

// Gives each test an empty queue and a publisher for the source "research" with a ttl of 2592000.
// queue_ must be declared before pub_, which is constructed from it. Nothing drains the queue
// except next(), so commands come out one by one and a test can tell that nothing was published.
class PublishTest : public ::testing::Test {
 protected:
  // The next command on the queue as its exact frame, with its id and ts
  // replaced by ID and TS (after checking their form).
  std::string next() {
    std::vector<std::string> taken;
    queue_.takeSome(taken, 1);
    // Returned as text so that a missing command shows up as a plain mismatch in the caller's
    // comparison.
    if (taken.empty()) return "nothing queued";
    std::string frame = std::move(taken.front());
    std::optional<bus::ClientCmd> cmd = bus::ClientCmd{};
    EXPECT_TRUE(json::decode(frame, *cmd));
    EXPECT_TRUE(cmd->body);
    // Decoding and encoding again must give the same bytes, which catches fields that are lost,
    // reordered or escaped differently.
    EXPECT_EQ(*json::encode(*cmd), frame);  // the frame is the command's encoding
    std::smatch m;
    EXPECT_TRUE(std::regex_search(frame, m, std::regex(R"re("id":"([0-9a-v]{20})")re")));
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_LE(cmd->body->ts, now);
    // ts is in nanoseconds since the epoch, so this allows a command to be at most 60 seconds old.
    EXPECT_GT(cmd->body->ts, now - 60'000'000'000LL);
    return testing::normalizeFrame(frame);
  }

  Ctx ctx_ = Context::background();
  bus::OutboundQueue queue_{testing::testLoop().get_executor()};
  agent::EventPublisher pub_{"research", 2592000, queue_};
};

TEST_F(PublishTest, ConversationRecords) {
  EXPECT_TRUE(testing::run(pub_.publishMessage(ctx_, "t42", "user", "hello <world>")));
  EXPECT_EQ(next(),
            R"({"cmd":"pub","body":{"id":"ID","type":"agent.message","version":"1.1","ts":TS,"source":"research",)"
            R"("topic":"agent.t42","durable":true,"ttl":2592000,"persistent_meta":{"role":"user","thread_id":"t42"},)"
            R"("payload":{"role":"user","text":"hello \u003cworld\u003e"}}})");
  // An empty message is still published, with its text field present and empty.
  EXPECT_TRUE(testing::run(pub_.publishMessage(ctx_, "t42", "user", "")));
  EXPECT_EQ(next(),
            R"({"cmd":"pub","body":{"id":"ID","type":"agent.message","version":"1.1","ts":TS,"source":"research",)"
            R"("topic":"agent.t42","durable":true,"ttl":2592000,"persistent_meta":{"role":"user","thread_id":"t42"},)"
            R"("payload":{"role":"user","text":""}}})");
  // The arguments after the tool name are output, input and error. The input is stored as JSON,
  // not as a string: its spaces and line break vanish and the brackets in it are escaped. The
  // empty error leaves out the error field altogether.
  EXPECT_TRUE(testing::run(pub_.publishToolCall(ctx_, "t42", "call_1", "list_routes", "[]", "{ \"venue\" : \"<fx>\",\n \"n\": 2 }", "")));
  EXPECT_EQ(next(),
            R"({"cmd":"pub","body":{"id":"ID","type":"agent.tool_call","version":"1.1","ts":TS,"source":"research",)"
            R"("topic":"agent.t42","durable":true,"ttl":2592000,)"
            R"("persistent_meta":{"role":"assistant","thread_id":"t42"},)"
            R"("payload":{"tool_name":"list_routes","tool_use_id":"call_1","input":{"venue":"\u003cfx\u003e","n":2},)"
            R"("output":"[]"}}})");
  // A failed call carries its message twice, as output and as error.
  EXPECT_TRUE(testing::run(pub_.publishToolCall(ctx_, "t42", "call_2", "get_status", "GET /status: status 503", "{}", "GET /status: status 503")));
  EXPECT_NE(next().find(R"("payload":{"tool_name":"get_status","tool_use_id":"call_2","input":{},)"
                        R"("output":"GET /status: status 503","error":"GET /status: status 503"}})"),
            std::string::npos);
}

TEST_F(PublishTest, ToolCallInputs) {
  // Must exist before the failing call below, since it collects what is logged from here on.
  testing::LogCapture log;
  // No arguments at all: stored with a null input, so history keeps the call.
  EXPECT_TRUE(testing::run(pub_.publishToolCall(ctx_, "t42", "call_3", "get_status", "{}", "", "")));
  EXPECT_NE(next().find(R"("payload":{"tool_name":"get_status","tool_use_id":"call_3","input":null,"output":"{}"}})"),
            std::string::npos);
  // Arguments that are not JSON cannot be stored: logged, nothing published.
  EXPECT_FALSE(testing::run(pub_.publishToolCall(ctx_, "t42", "call_4", "replay", "x", "{\"topic\":", "")));
  // The rejected call must leave nothing behind; the call before it was already taken by next().
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_NE(log.text().find(" research: agent: marshal agent.tool_call: json: error calling MarshalJSON for type "
                            "json.RawMessage: unexpected end of JSON input\n"),
            std::string::npos)
      << log.text();
}

TEST_F(PublishTest, TtlZeroIsLeftOut) {
  agent::EventPublisher noTtl{"research", 0, queue_};
  EXPECT_TRUE(testing::run(noTtl.publishMessage(ctx_, "t42", "assistant", "a")));
  std::string f = next();
  EXPECT_EQ(f.find("\"ttl\""), std::string::npos);
  // persistent_meta follows durable directly, which shows that the ttl field is absent and not
  // written as zero.
  EXPECT_NE(f.find(R"("durable":true,"persistent_meta":{"role":"assistant","thread_id":"t42"})"), std::string::npos);
}

TEST_F(PublishTest, Changes) {
  // Thinking has a topic of its own and null data. The other changes share one topic per thread
  // and are told apart by the type inside data. None of the exact frames here has durable, ttl or
  // persistent_meta.
  EXPECT_TRUE(testing::run(pub_.publishThinking(ctx_, "t42")));
  EXPECT_EQ(next(), R"({"cmd":"pub","body":{"id":"ID","type":"changes","version":"1.1","ts":TS,"source":"research",)"
                    R"("topic":"agent.research.t42.thinking","payload":{"data":null}}})");
  EXPECT_TRUE(testing::run(pub_.publishText(ctx_, "t42", "Hi \"you\"")));
  EXPECT_EQ(next(), R"({"cmd":"pub","body":{"id":"ID","type":"changes","version":"1.1","ts":TS,"source":"research",)"
                    R"("topic":"changes.service.research.t42","payload":{"data":{"type":"text_delta","text":"Hi \"you\""}}}})");
  EXPECT_TRUE(testing::run(pub_.publishToolUse(ctx_, "t42", "list_routes")));
  EXPECT_NE(next().find(R"("payload":{"data":{"type":"tool_call","tool_name":"list_routes"}})"), std::string::npos);
  EXPECT_TRUE(testing::run(pub_.publishEnd(ctx_, "t42")));
  EXPECT_NE(next().find(R"("topic":"changes.service.research.t42","payload":{"data":{"type":"end"}}})"),
            std::string::npos);
  // The text of the Error goes into the error field of the event.
  EXPECT_TRUE(testing::run(pub_.publishError(ctx_, "t42", Error("openai: exceeded 25 tool-use rounds without a final answer"))));
  EXPECT_NE(next().find(R"("payload":{"data":{"type":"error","error":"openai: exceeded 25 tool-use rounds without a )"
                        R"(final answer"}})"),
            std::string::npos);
}

TEST_F(PublishTest, AFullQueueReportsWhatWasNotPublished) {
  // Room for a single command, and no test code takes it out, so everything after the first
  // publish meets a full queue.
  bus::OutboundQueue small{testing::testLoop().get_executor(), 1};
  agent::EventPublisher pub{"research", 0, small};
  EXPECT_TRUE(pub.tryPublishText("t42", "first"));
  // No room: the non-waiting form publishes nothing, and the waiting form
  // gives up when its context ends.
  EXPECT_FALSE(pub.tryPublishText("t42", "second"));
  Ctx ctx = Context::withCancel(ctx_);
  // Ended beforehand, so the waiting calls below give up with false where a live context would
  // keep them waiting for room.
  ctx->cancel();
  EXPECT_FALSE(testing::run(pub.publishText(ctx, "t42", "third")));
  EXPECT_FALSE(testing::run(pub.publishEnd(ctx, "t42")));
  EXPECT_FALSE(testing::run(pub.publishMessage(ctx, "t42", "assistant", "a")));
  // Still only "first": none of the five failed attempts left a command behind.
  EXPECT_EQ(small.size(), 1u);
}

TEST(ChangeFrame, WrittenExactlyAsTheCommandIsEncoded) {
  // The one-pass frame of a change against the generic encoding of the
  // same ClientCmd, for texts that need escaping of every kind.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" backslash \\ <tag> & amp",
                               std::string("ctl \x00\x01\x1f\n\r\t\b\f", 12),
                               "utf-8 \xc3\xa9 \xe2\x80\xa8 line sep",
                               "bad \xff\xc3 bytes \xe2\x80",
                               std::string(5000, 'x')};
  // The text with control characters is built with an explicit length of 12 because it contains a
  // zero byte, which would otherwise cut it short.
  for (const auto& text : texts) {
    for (const char* type : {"text_delta", "tool_call", "end", "error"}) {
      // The tool name is filled only for texts of odd length, so "plain" with its 5 bytes sets it
      // and the 5000-byte text does not. Both encoders thus see the field set and empty. The error
      // field is set for the error type alone.
      agent::AgentStreamEvent ev{type, text, text.size() % 2 ? text : "", std::string(type) == "error" ? text : ""};
      // The null entry stands for a change without an event, the case where the payload's data is
      // null.
      const agent::AgentStreamEvent* events[] = {&ev, nullptr};
      for (const agent::AgentStreamEvent* event : events) {
        // The text also goes into the topic, cut to 40 bytes, so escaping is compared there as
        // well as in the payload. The quote in the source does the same for that field.
        std::string topic = "changes.service.openai." + text.substr(0, 40);
        bus::Envelope e;
        e.id = "0123456789abcdefghij";
        e.ts = 1765767600123456789;
        e.type = "changes";
        e.version = "1.1";
        e.source = "open\"ai";
        e.topic = topic;
        auto data = event ? json::Raw(*json::encode(*event)) : json::Raw();
        e.payload = json::Raw(*json::encode(agent::ChangesPayload{false, data}));
        // The left side gets the bare values, while the right side encodes the event, then the
        // payload around it, then the whole command. Both must match byte for byte.
        EXPECT_EQ(agent::changeFrame(
                      e.id, e.ts, e.source, topic,
                      event ? std::optional(agent::ChangeEvent{event->type, event->text, event->toolName, event->error})
                            : std::nullopt),
                  *json::encode(bus::ClientCmd{"pub", "", e}))
            << quote(text) << " " << type;
      }
    }
  }
}

TEST(MessageId, FormAndOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = agent::generateMessageId();
    ASSERT_EQ(id.size(), 20u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    // insert reports false for an id already in the set, so this checks that 1000 ids made in a
    // row are distinct.
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Within one second: the first 14 characters agree, the later sorts after.
  std::string a = agent::messageIdAt(1765767600, 41), b = agent::messageIdAt(1765767600, 42),
              c = agent::messageIdAt(1765767601, 0);
  // At five bits a character the shared prefix covers 70 bits. The numbers 41 and 42 must
  // therefore show up in the last six characters.
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));
  EXPECT_NE(a.substr(14), b.substr(14));
  // Plain string comparison works as an ordering because the digits sort before the letters a to
  // v.
  EXPECT_LT(a, b);
  // A later second outranks the number: c has 0 against b's 42 and still sorts after it.
  EXPECT_LT(b, c);
  // The last character carries one bit: 0 or g.
  EXPECT_TRUE(a.back() == '0' || a.back() == 'g');
  // Second zero: the first 30 bits, six characters, are zero.
  EXPECT_EQ(agent::messageIdAt(0, 0).substr(0, 6), "000000");
}

}  // namespace
}  // namespace tl
