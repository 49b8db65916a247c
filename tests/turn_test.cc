// The turn runner's thread locks: strict order per thread, arrival order
// among waiting turns, and entries dropped once nobody holds or waits.
#include <gtest/gtest.h>

#include <thread>

#include "conn.h"
#include "sim/fake_model.h"
#include "sim/fake_rest.h"
#include "test_util.h"
#include "turn.h"

namespace tl {
namespace {

using sim::FakeModel;

class TurnLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Name = "openai";
    cfg.OpenAI.APIKey = "k";
    auto client = std::make_shared<restClient>(platform_.httpUrl(), "");
    runner_ = std::move(*agentTurnRunner::newAgentTurnRunner(cfg, client, &bus_, "", {}));
  }

  // The user messages published so far, in order.
  std::vector<std::string> userMessages() {
    std::vector<std::string> out;
    while (bus_.outbound().size() > 0) {
      auto never = Context::withCancel(Context::background());
      auto cmd = bus_.outbound().take(never);
      if (cmd->Body->Type != "agent.message") continue;
      AgentMessagePayload m;
      (void)json::decode(cmd->Body->Payload.view(), m);
      if (m.Role == "user") out.push_back(m.Text.text());
    }
    return out;
  }

  sim::FakePlatform platform_;
  FakeModel model_;
  testing::EnvVar base_{"OPENAI_BASE_URL", model_.baseUrl()};
  conn bus_{"openai", nullptr, std::make_shared<OutboundQueue>(100000)};
  std::unique_ptr<agentTurnRunner> runner_;
};

TEST_F(TurnLockTest, WaitingTurnsAreServedInArrivalOrder) {
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("slow"), FakeModel::finishChunk("stop")})
                  .spaced(std::chrono::milliseconds(100)));
  for (int i = 0; i < 5; ++i) model_.push(FakeModel::Answer::chunks({FakeModel::finishChunk("stop")}));
  std::vector<turnTicket> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(runner_->enqueue("t1"));
  EXPECT_EQ(runner_->lockEntries(), 1u);
  // The turns start in reverse order; their tickets decide.
  std::vector<std::thread> turns;
  for (int i = 5; i >= 0; --i) {
    turns.emplace_back([this, i, t = std::move(tickets[static_cast<std::size_t>(i)])]() mutable {
      EXPECT_TRUE(runner_->runTurn(Context::background(), "t1", "m" + std::to_string(i), "", std::move(t)));
    });
  }
  for (auto& t : turns) t.join();
  EXPECT_EQ(userMessages(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(runner_->lockEntries(), 0u);
}

TEST_F(TurnLockTest, EntriesGoWhenNobodyHoldsOrWaits) {
  const int threads = 40;
  for (int i = 0; i < threads * 2; ++i) model_.push(FakeModel::Answer::chunks({FakeModel::finishChunk("stop")}));
  std::vector<std::thread> turns;
  for (int i = 0; i < threads; ++i) {
    for (int k = 0; k < 2; ++k) {
      turns.emplace_back([this, i] {
        EXPECT_TRUE(runner_->runTurn(Context::background(), "thread-" + std::to_string(i), "x", ""));
      });
    }
  }
  for (auto& t : turns) t.join();
  EXPECT_EQ(runner_->lockEntries(), 0u);
  // A failed turn gives its entry back too.
  platform_.rest().set(sim::Endpoint::TouchThread, sim::RestReply::code(500));
  EXPECT_FALSE(runner_->runTurn(Context::background(), "gone", "x", ""));
  EXPECT_EQ(runner_->lockEntries(), 0u);
}

}  // namespace
}  // namespace tl
