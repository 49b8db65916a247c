// The turn runner: answers one agent request as up to 25 rounds against
// the model service, with tool calls against the platform, publishing
// everything on the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/event_publisher.h"
#include "agent/turn_observer.h"
#include "agent/turn_order.h"
#include "base/loop.h"
#include "model/answer_reader.h"
#include "model/chat_request.h"
#include "model/model_client.h"
#include "platform/rest_client.h"

namespace tl::bus {
class OutboundQueue;
}  // namespace tl::bus

namespace tl::agent {

// What the runner is told of the configuration.
struct TurnOptions {
  std::string name = "openai";              // the service's name: the source of what turns publish
  std::int64_t threadTtlSeconds = 2592000;  // the ttl of durable records
  std::int64_t maxTokens = 4096;            // per model answer; 0 or less: 4096
  bool includeUsage = false;                // ask each answer for its token counts
  std::int64_t maxHistoryMessages = 40;
  std::chrono::milliseconds toolCallTimeout{10000};
  std::int64_t replayToolMaxLimit = 500;
  std::size_t toolOutputMaxBytes = 1 << 20;  // the largest tool result
};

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

  // The runner, its turns, the model client and the REST client all run
  // on the loop of ex; what turns publish goes to the queue; what they do
  // is reported to the hooks.
  TurnRunner(const Executor& ex, TurnOptions options, std::unique_ptr<model::ModelClient> model,
             std::shared_ptr<platform::RestClient> client, bus::OutboundQueue& queue, std::string systemPrompt,
             std::vector<platform::AgentTool> tools, TurnHooks hooks = {});

  // Why a request must be refused before anything of it runs: a text over
  // kMaxRequestText, kMaxTurns turns in progress already, or kMaxWaiting
  // turns waiting for the thread already.
  [[nodiscard]] std::optional<Error> refusal(const std::string& thread, const std::string& text) const;

  // Takes the next place in the thread's line (at arrival, so that waiting
  // turns are served in the order their requests came).
  TurnOrder::Ticket enqueue(const std::string& thread) { return order_.enter(thread); }
  const TurnOrder& turnOrder() const { return order_; }

  // One turn: its place in line (taken with enqueue), touch, thinking notice, history, the
  // user's message, then up to 25 rounds; "end" or "error" last. Returns
  // the turn's error.
  [[nodiscard]] Task<Result<void>> runTurn(Ctx ctx, std::string thread, std::string text, std::string model,
                             TurnOrder::Ticket ticket);

  // The thread's history from the platform, rebuilt and cut to the window.
  [[nodiscard]] Task<Result<std::vector<model::ChatMessage>>> loadHistory(const Ctx& ctx, const std::string& thread);
  // The model request of one round.
  model::ChatRequest buildRequest(const std::vector<model::ChatMessage>& conversation, const std::string& model) const;
  // Runs one tool within the tool-call timeout; a result over the bound is
  // replaced by an error that says so.
  [[nodiscard]] Task<Result<std::string>> runTool(const Ctx& ctx, std::string_view name, std::string_view input);
  // Whether the catalogue offers a tool of this name.
  [[nodiscard]] bool offersTool(std::string_view name) const;

  // What a turn whose context ends is told from now on: its thread's
  // "error" change with why, published under words (whose end cuts a wait
  // for room short). Until then such a turn ends without a word.
  void setLastWord(Error why, Ctx words) {
    lastWord_ = std::move(why);
    lastWordCtx_ = std::move(words);
  }

  EventPublisher& publisher() { return pub_; }
  // The loop the runner and its turns run on.
  const Executor& executor() const { return ex_; }

 private:
  // What a step of a turn comes to: the turn's end with its result, or
  // nothing when the turn goes on.
  using TurnEnd = std::optional<Result<void>>;

  // The steps of a turn, after its place in line: touch the thread, the
  // thinking notice, the history, the user's message (the conversation
  // then holds the history and the message).
  [[nodiscard]] Task<TurnEnd> openTurn(const Ctx& ctx, const std::string& thread, const std::string& text,
                                       std::vector<model::ChatMessage>& conversation);
  // One round: the model's answer, published; then its tool calls, or the
  // turn's "end" when it asks for none.
  [[nodiscard]] Task<TurnEnd> runRound(const Ctx& ctx, const std::string& thread, const std::string& model,
                                       std::vector<model::ChatMessage>& conversation);
  // The model's answer to one request, its text relayed as it arrives and
  // the round timed for the observer.
  [[nodiscard]] Task<Result<model::ModelAnswer>> askModel(const Ctx& ctx, const std::string& thread,
                                                          const model::ChatRequest& req);
  // One tool call: its notice, the call, its record; its output joins the
  // conversation.
  [[nodiscard]] Task<TurnEnd> callTool(const Ctx& ctx, const std::string& thread, const model::ToolCall& call,
                                       std::vector<model::ChatMessage>& conversation);
  // Awaits a publication. One that did not go because the turn's context
  // ended ends the turn (cutShort); one that could not be encoded was
  // logged, and the turn goes on.
  [[nodiscard]] Task<TurnEnd> publishOrCut(const Ctx& ctx, const std::string& thread, Task<bool> publication);

  // The end of a turn whose context ended: the last word when there is one,
  // and the context's error.
  [[nodiscard]] Task<Result<void>> cutShort(const Ctx& ctx, const std::string& thread);
  // The end of a failed turn: its error change, unless its context ended
  // (then cutShort).
  [[nodiscard]] Task<Result<void>> failTurn(const Ctx& ctx, const std::string& thread, const Error& err);

  const std::unique_ptr<model::ModelClient> openai_;
  EventPublisher pub_;
  const std::string model_ = "gpt-4.1";
  const std::int64_t maxTokens_;
  const bool includeUsage_;
  const std::shared_ptr<platform::RestClient> client_;
  const std::string systemPrompt_;
  const std::vector<platform::AgentTool> tools_;
  const std::int64_t maxHistoryMessages_;
  const std::chrono::milliseconds toolCallTimeout_;
  const std::int64_t replayMaxLimit_;
  const std::size_t toolOutputMaxBytes_;
  Executor ex_;
  TurnOrder order_;
  TurnObserver* const observer_;
  std::optional<Error> lastWord_;
  Ctx lastWordCtx_;
};

}  // namespace tl::agent
