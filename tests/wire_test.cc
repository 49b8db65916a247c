#include "bus/wire.h"

#include <gtest/gtest.h>

#include "bus/bus_session.h"
#include "json/json.h"

namespace tl {
namespace {

TEST(Wire, CommandFrames) {
  EXPECT_EQ(*json::encode(bus::ClientCmd{"sub", "agent.openai.>", std::nullopt}),
            R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  bus::Envelope e;
  e.id = "id1";
  e.type = "changes";
  e.version = "1.1";
  e.ts = 5;
  e.source = "openai";
  e.topic = "changes.service.openai.t1";
  e.payload = json::Raw(R"({ "data" : {"type":"end"} })");
  bus::ClientCmd pub{"pub", "", e};
  EXPECT_EQ(*json::encode(pub),
            R"({"cmd":"pub","body":{"id":"id1","type":"changes","version":"1.1","ts":5,"source":"openai",)"
            R"("topic":"changes.service.openai.t1","payload":{"data":{"type":"end"}}}})");
  // A payload that is present but not JSON fails the whole command.
  pub.body->payload = json::Raw("");
  EXPECT_FALSE(json::encode(pub));
}

TEST(Wire, DurableEnvelopeMembers) {
  bus::Envelope e;
  e.id = "x";
  e.type = "agent.message";
  e.version = "1.1";
  e.source = "s";
  e.topic = "agent.t";
  e.durable = true;
  e.persistentMeta = {{"thread_id", json::Value("t")}, {"role", json::Value("user")}};
  e.payload = json::Raw(R"({"role":"user","text":""})");
  EXPECT_EQ(*json::encode(e), R"({"id":"x","type":"agent.message","version":"1.1","ts":0,"source":"s",)"
                              R"("topic":"agent.t","durable":true,"persistent_meta":{"role":"user","thread_id":"t"},)"
                              R"("payload":{"role":"user","text":""}})");
}

TEST(Wire, InboundEnvelopes) {
  bus::Envelope e;
  ASSERT_TRUE(json::decode(R"({"TYPE":"agent.request","payload":{"text":"hi"}})", e));
  EXPECT_EQ(e.type, "agent.request");
  EXPECT_EQ(e.payload.text(), R"({"text":"hi"})");
  bus::Envelope bad;
  EXPECT_FALSE(json::decode(R"({"ts":"5"})", bad));
  EXPECT_FALSE(json::decode(R"({"seq":1.5})", bad));
  bus::Envelope null;
  ASSERT_TRUE(json::decode("null", null));
  EXPECT_EQ(null.type, "");
  bus::Envelope rm;
  ASSERT_TRUE(json::decode(R"({"routing":{"replayable":false},"payload":null})", rm));
  ASSERT_TRUE(rm.routing && rm.routing->replayable);
  EXPECT_FALSE(*rm.routing->replayable);
  EXPECT_EQ(*json::encode(rm), R"({"id":"","type":"","version":"","ts":0,"source":"","topic":"",)"
                               R"("routing":{"replayable":false},"payload":null})");
}

TEST(Wire, connectHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(bus::connectHeaders("", "openai", ""), (H{{"X-Service-Name", "openai"}, {"X-Protocol-Version", "1.1"}}));
  EXPECT_EQ(bus::connectHeaders("k", "openai", "c1"), (H{{"Authorization", "Bearer k"},
                                                         {"X-Service-Name", "openai"},
                                                         {"X-Protocol-Version", "1.1"},
                                                         {"X-Service-Cid", "c1"}}));
  EXPECT_EQ(bus::connectHeaders("", "", ""), H{});
}

TEST(Wire, ThreadIdFromRequestTopic) {
  struct Case {
    std::string topic, want;
  };
  const Case cases[] = {{"agent.openai.t42", "t42"},   {"agent.openai.", ""},   {"agent.openai.t42.thinking", ""},
                        {"agent.other.t42", ""},       {"agent.openai", ""},    {"agent.openai2.t1", ""},
                        {"agent.openai.a-b_c", "a-b_c"},
                        // Not names: wildcards, white space, control characters.
                        {"agent.openai.*", ""},        {"agent.openai.t>", ""}, {"agent.openai.a b", ""},
                        {"agent.openai.a\tb", ""},     {"agent.openai.a\x1b", ""}, {"agent.openai.a\x7f", ""},
                        {"agent.openai.a\xc2\x85", ""}, {"agent.openai.a\xc2\xa0", ""},
                        {"agent.openai.a\xe2\x80\xa8", ""}, {"agent.openai.caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const auto& c : cases) EXPECT_EQ(bus::threadIdFromRequestTopic(c.topic, "openai"), c.want) << c.topic;
}

TEST(Backoff, JitterAndGrowth) {
  EXPECT_EQ(bus::jitteredDelayMs(500, 0.0), 450);
  EXPECT_EQ(bus::jitteredDelayMs(500, 0.5), 500);
  EXPECT_EQ(bus::jitteredDelayMs(500, 0.999999), 549);
  EXPECT_EQ(bus::jitteredDelayMs(1, 0.99), 1);
  EXPECT_EQ(bus::jitteredDelayMs(0, 0.5), 0);

  // With the defaults: 500, 1000, ... 16000, then 30000 for ever.
  std::vector<std::int64_t> seq;
  std::int64_t b = 500;
  for (int i = 0; i < 9; ++i) {
    seq.push_back(b);
    b = bus::nextBackoffMs(b, 30000);
  }
  EXPECT_EQ(seq, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A maximum below the base: the base first, then the maximum.
  EXPECT_EQ(bus::nextBackoffMs(500, 100), 100);
  EXPECT_EQ(bus::nextBackoffMs(100, 100), 100);
}

}  // namespace
}  // namespace tl
