// The order of turns per thread: strict order per thread, arrival order
// among waiting turns, lines dropped once nobody holds or waits, and a wait
// that the context cuts short.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "agent/agent_records.h"
#include "agent/turn_order.h"
#include "agent/turn_runner.h"
#include "service.h"
#include "bus/outbound_queue.h"
#include "loop_util.h"
#include "sim/fake_model.h"
#include "sim/fake_rest.h"
#include "test_util.h"

namespace tl {
namespace {

// A turn that takes its place in the thread's line when it starts, on the loop.
Task<Result<void>> turnInLine(agent::TurnRunner* runner, std::string thread, std::string text) {
  Ctx ctx = Context::background();
  auto ticket = runner->enqueue(thread);
  co_return co_await runner->runTurn(ctx, thread, text, "", std::move(ticket));
}

using sim::FakeModel;
using testing::testLoop;

class TurnLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.name = "openai";
    cfg.openAi.apiKey = "k";
    cfg.openAi.baseUrl = model_.baseUrl();
    auto client = std::make_shared<platform::RestClient>(testLoop().get_executor(), platform_.httpUrl(), "");
    runner_ = std::move(*buildTurnRunner(cfg, client, queue_, "", {}));
  }

  // The user messages published so far, in order.
  std::vector<std::string> userMessages() {
    std::vector<std::string> all;
    queue_.takeSome(all, queue_.size());
    std::vector<std::string> out;
    for (const auto& frame : all) {
      bus::ClientCmd cmd;
      if (!json::decode(frame, cmd) || !cmd.body || cmd.body->type != "agent.message") continue;
      agent::AgentMessagePayload m;
      (void)json::decode(cmd.body->payload.view(), m);
      if (m.role == "user") out.push_back(m.text.text());
    }
    return out;
  }

  // Starts a turn as a task; counts it when it ends, well or not.
  void start(std::string thread, std::string text, std::optional<agent::TurnOrder::Ticket> ticket = std::nullopt,
             bool wantOk = true) {
    auto task = ticket ? runner_->runTurn(Context::background(), thread, text, "", std::move(*ticket))
                       : turnInLine(runner_.get(), thread, text);
    asio::co_spawn(testLoop(), std::move(task), [this, wantOk](std::exception_ptr e, Result<void> r) {
      EXPECT_FALSE(e);
      EXPECT_EQ(static_cast<bool>(r), wantOk) << (r ? "" : r.error().text());
      ++ended_;
    });
  }

  sim::FakePlatform platform_;
  FakeModel model_;
  bus::OutboundQueue queue_{testLoop().get_executor(), 100000};
  std::unique_ptr<agent::TurnRunner> runner_;
  int ended_ = 0;
};

TEST_F(TurnLockTest, WaitingTurnsAreServedInArrivalOrder) {
  model_.push(FakeModel::Answer::chunks({FakeModel::textChunk("slow"), FakeModel::finishChunk("stop")})
                  .spaced(std::chrono::milliseconds(100)));
  for (int i = 0; i < 5; ++i) model_.push(FakeModel::Answer::chunks({FakeModel::finishChunk("stop")}));
  std::vector<agent::TurnOrder::Ticket> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(runner_->enqueue("t1"));
  EXPECT_EQ(runner_->turnOrder().threads(), 1u);
  // The turns start in reverse order; their places in line decide.
  for (int i = 5; i >= 0; --i) start("t1", "m" + std::to_string(i), std::move(tickets[static_cast<std::size_t>(i)]));
  testing::runUntil(testLoop(), [&] { return ended_ == 6; });
  EXPECT_EQ(userMessages(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(runner_->turnOrder().threads(), 0u);
}

TEST_F(TurnLockTest, EntriesGoWhenNobodyHoldsOrWaits) {
  const int threads = 40;
  for (int i = 0; i < threads * 2; ++i) model_.push(FakeModel::Answer::chunks({FakeModel::finishChunk("stop")}));
  for (int i = 0; i < threads; ++i) {
    for (int k = 0; k < 2; ++k) start("thread-" + std::to_string(i), "x");
  }
  testing::runUntil(testLoop(), [&] { return ended_ == threads * 2; });
  EXPECT_EQ(runner_->turnOrder().threads(), 0u);
  // A failed turn gives its entry back too.
  platform_.rest().set(sim::Endpoint::TouchThread, sim::RestReply::code(500));
  start("gone", "x", std::nullopt, false);
  testing::runUntil(testLoop(), [&] { return ended_ == threads * 2 + 1; });
  EXPECT_EQ(runner_->turnOrder().threads(), 0u);
}

TEST_F(TurnLockTest, RefusalsOverTheBounds) {
  EXPECT_FALSE(runner_->refusal("t", "hello"));
  EXPECT_EQ(runner_->refusal("t", std::string(agent::TurnRunner::kMaxRequestText + 1, 'x'))->text(),
            "openai: request text over 1 MiB");
  std::vector<agent::TurnOrder::Ticket> held;
  for (std::size_t i = 0; i <= agent::TurnRunner::kMaxWaiting; ++i) held.push_back(runner_->enqueue("busy"));
  EXPECT_EQ(runner_->refusal("busy", "x")->text(), "openai: too many turns waiting for thread busy");
  EXPECT_FALSE(runner_->refusal("other", "x"));
  while (held.size() < agent::TurnRunner::kMaxTurns)
    held.push_back(runner_->enqueue("t" + std::to_string(held.size())));
  EXPECT_EQ(runner_->refusal("other", "x")->text(), "openai: too many turns in progress");
  held.pop_back();
  EXPECT_FALSE(runner_->refusal("other", "x"));
}

TEST(TurnOrder, AWaitEndsWithItsContextAndAnAbandonedPlaceLetsTheNextIn) {
  asio::io_context loop;
  agent::TurnOrder order(loop.get_executor());
  auto first = order.enter("t");
  auto second = order.enter("t");
  auto third = order.enter("t");
  EXPECT_EQ(order.inLine("t"), 3u);
  EXPECT_TRUE(testing::runTask(loop, first.wait(Context::background())));
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_FALSE(testing::runTask(loop, second.wait(ctx)));  // still behind the first
  // The second gives its place up without having held it; once the first
  // goes, the third is first.
  second = agent::TurnOrder::Ticket();
  first = agent::TurnOrder::Ticket();
  EXPECT_TRUE(testing::runTask(loop, third.wait(Context::background())));
  third = agent::TurnOrder::Ticket();
  EXPECT_EQ(order.threads(), 0u);
}

}  // namespace
}  // namespace tl
