// The turn runner: answers one agent request as up to 25 rounds against
// the model service, with tool calls against the platform, publishing
// everything on the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/publish.h"
#include "agent/turn_observer.h"
#include "agent/turn_order.h"
#include "base/loop.h"
#include "config/config.h"
#include "model/chat_request.h"
#include "model/model_client.h"
#include "platform/rest_client.h"

namespace tl {

class OutboundQueue;

// The turn runner: built once, shared by every turn. Each turn is a task on
// the loop of the runner's HTTP client; the runner itself lives there too.
class TurnRunner {
 public:
  static constexpr int kMaxRounds = 25;
  // Stored histories this long or longer are rebuilt on the work pool.
  static constexpr std::size_t kRebuildOnTheLoopBelow = 64;
  // What one process and one thread take on at most (see refusal).
  static constexpr std::size_t kMaxTurns = 10000;
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr std::size_t kMaxRequestText = 1 << 20;

  // Refuses to build without an OpenAI API key. The model client shares
  // the REST client's connections and loop, without its time limit; what
  // turns publish goes to the queue; what they do is reported to the hooks.
  static Result<std::unique_ptr<TurnRunner>> create(const Config& cfg, std::shared_ptr<RestClient> client,
                                                    OutboundQueue& queue, std::string systemPrompt,
                                                    std::vector<AgentTool> tools, TurnHooks hooks = {});

  // Why a request must be refused before anything of it runs: a text over
  // kMaxRequestText, kMaxTurns turns in progress already, or kMaxWaiting
  // turns waiting for the thread already.
  std::optional<Error> refusal(const std::string& thread, const std::string& text) const;

  // Takes the next place in the thread's line (at arrival, so that waiting
  // turns are served in the order their requests came).
  TurnOrder::Ticket enqueue(const std::string& thread) { return order_.enter(thread); }
  const TurnOrder& turnOrder() const { return order_; }

  // One turn: its place in line (taken with enqueue), touch, thinking notice, history, the
  // user's message, then up to 25 rounds; "end" or "error" last. Returns
  // the turn's error.
  Task<Result<void>> runTurn(Ctx ctx, std::string thread, std::string text, std::string model,
                             TurnOrder::Ticket ticket);

  // The thread's history from the platform, rebuilt and cut to the window.
  Task<Result<std::vector<ChatMessage>>> loadHistory(const Ctx& ctx, const std::string& thread);
  // The model request of one round.
  ChatRequest buildParams(const std::vector<ChatMessage>& conversation, const std::string& model) const;
  // Runs one tool within the tool-call timeout.
  Task<Result<std::string>> callTool(const Ctx& ctx, std::string_view name, std::string_view input);
  // Whether the catalogue offers a tool of this name.
  bool offersTool(std::string_view name) const;

  EventPublisher& publisher() { return pub_; }

  // Builds without the key check of create().
  TurnRunner(const Config& cfg, std::shared_ptr<RestClient> client, OutboundQueue& queue, std::string systemPrompt,
             std::vector<AgentTool> tools, TurnHooks hooks = {});

 private:
  ModelClient openai_;
  EventPublisher pub_;
  const std::string model_ = "gpt-4.1";
  const std::int64_t maxTokens_;
  const bool includeUsage_;
  const std::shared_ptr<RestClient> client_;
  const std::string systemPrompt_;
  const std::vector<AgentTool> tools_;
  const std::int64_t maxHistoryMessages_;
  const std::chrono::milliseconds toolCallTimeout_;
  const std::int64_t replayMaxLimit_;
  Executor ex_;
  TurnOrder order_;
  TurnObserver* const observer_;
};

}  // namespace tl
