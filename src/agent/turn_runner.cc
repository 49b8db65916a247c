/*
 * Runs a turn as a chain of coroutine steps over one growing conversation, which lives in
 * runTurn's frame and is handed down by reference. openTurn fills it from the history and the
 * request; then each runRound sends it to the model, publishes the answer, runs the tool calls and
 * appends their output for the next round to see. A step hands back an empty TurnEnd to go on, and
 * a filled one, success or error, to stop. Turns share the runner's members, so what belongs to
 * one turn stays in its frames.
 */
#include "agent/turn_runner.h"

#include <fmt/format.h>

#include "agent/history.h"
#include "base/redact.h"
#include "model/run_completion.h"
#include "platform/tools.h"

namespace tl::agent {

namespace {

// A round's text fragments to the bus as the answer's reads give them; one
// that finds the queue full waits in the queue's line for a place, which
// the fragment fills when it is offered again.
struct TextRelay {
  EventPublisher& pub;
  const Ctx& ctx;
  const std::string& thread;
  RoundTiming& timing;
  std::optional<bus::OutboundQueue::Reservation> kept;

  // Tells the timing about a fragment once it is taken, so one that is refused and offered again
  // counts once.
  bool offer(std::string_view fragment) {
    if (!pub.tryPublishText(thread, fragment, kept)) return false;
    timing.fragmentRelayed();
    return true;
  }
  Task<void> room() {
    auto place = co_await pub.reserveText(ctx);
    if (place) kept.emplace(std::move(*place));
  }
};

}  // namespace

// Members are built in the order the header declares them, not the order written here: ex_ must
// stay declared before order_, which is made from it.
TurnRunner::TurnRunner(const Executor& ex, TurnOptions options, std::unique_ptr<model::ModelClient> model,
                       std::shared_ptr<platform::RestClient> client, bus::OutboundQueue& queue,
                       std::string systemPrompt, std::vector<platform::AgentTool> tools, TurnHooks hooks)
    : openai_(std::move(model)),
      pub_(std::move(options.name), options.threadTtlSeconds, queue),
      maxTokens_(options.maxTokens > 0 ? options.maxTokens : 4096),
      includeUsage_(options.includeUsage),
      client_(std::move(client)),
      systemPrompt_(std::move(systemPrompt)),
      tools_(std::move(tools)),
      maxHistoryMessages_(options.maxHistoryMessages),
      toolCallTimeout_(options.toolCallTimeout),
      replayMaxLimit_(options.replayToolMaxLimit),
      toolOutputMaxBytes_(options.toolOutputMaxBytes),
      ex_(ex),
      order_(ex_),
      observer_(hooks.turns) {}

// A text of exactly 1,048,576 bytes passes. The line counts the running turn too: with 64 in line
// a request still gets in, as the 64th to wait, and with 65 it is refused. No place is taken here,
// so the bounds hold as long as no other turn enters between this check and enqueue.
std::optional<Error> TurnRunner::refusal(const std::string& thread, const std::string& text) const {
  if (text.size() > kMaxRequestText) return Error(fmt::format("openai: request text over {} MiB", kMaxRequestText >> 20));
  if (order_.turns() >= kMaxTurns) return Error("openai: too many turns in progress");
  // The first in line is running; the others wait.
  if (order_.inLine(thread) > kMaxWaiting) return Error("openai: too many turns waiting for thread " + thread);
  return std::nullopt;
}

Task<Result<void>> TurnRunner::runTurn(Ctx ctx, std::string thread, std::string text, std::string model,
                                       TurnOrder::Ticket ticket) {
  // The place is held until this task returns, on every path.
  if (!co_await ticket.wait(ctx)) co_return co_await cutShort(ctx, thread);
  std::vector<model::ChatMessage> conversation;
  TurnEnd end = co_await openTurn(ctx, thread, text, conversation);
  for (int round = 0; !end && round < kMaxRounds; ++round) end = co_await runRound(ctx, thread, model, conversation);
  if (end) co_return std::move(*end);
  // Reached when every one of the 25 rounds asked for tools. The last round's calls have run, but
  // no request carries their output to the model.
  const Error exceeded(fmt::format("openai: exceeded {} tool-use rounds without a final answer", kMaxRounds));
  // Returned from a named local for GCC 12: see base/loop.h.
  Result<void> failed = co_await failTurn(ctx, thread, exceeded);
  co_return failed;
}

Task<TurnRunner::TurnEnd> TurnRunner::openTurn(const Ctx& ctx, const std::string& thread, const std::string& text,
                                               std::vector<model::ChatMessage>& conversation) {
  if (auto r = co_await client_->touchThread(ctx, thread); !r) {
    if (ctx->done()) co_return co_await cutShort(ctx, thread);
    co_return wrapErr("touch thread", r.error());
  }
  if (auto end = co_await publishOrCut(ctx, thread, pub_.publishThinking(ctx, thread))) co_return end;
  // Read before the user's message is published: a later read could already hold that message, and
  // the push_back below would then add it a second time.
  auto history = co_await loadHistory(ctx, thread);
  if (!history) {
    // Returned from a named local for GCC 12: see base/loop.h.
    Result<void> failed = co_await failTurn(ctx, thread, history.error());
    // A stop goes back as failTurn gave it, so the caller sees the context's error and not a
    // failed load.
    if (ctx->done()) co_return failed;
    co_return wrapErr("load history", history.error());
  }
  if (auto end = co_await publishOrCut(ctx, thread, pub_.publishMessage(ctx, thread, "user", text))) co_return end;
  conversation = std::move(*history);
  conversation.push_back(model::ChatMessage::user(text));
  co_return std::nullopt;
}

Task<TurnRunner::TurnEnd> TurnRunner::runRound(const Ctx& ctx, const std::string& thread, const std::string& model,
                                               std::vector<model::ChatMessage>& conversation) {
  auto res = co_await askModel(ctx, thread, buildRequest(conversation, model));
  if (!res) {
    // Returned from a named local for GCC 12: see base/loop.h.
    Result<void> failed = co_await failTurn(ctx, thread, res.error());
    co_return failed;
  }
  // Has to come before the assistant message is built below, which moves the text out of the
  // answer.
  if (!res->text.empty()) {
    auto end = co_await publishOrCut(ctx, thread, pub_.publishMessage(ctx, thread, "assistant", res->text));
    if (end) co_return end;
  }
  // Both conditions count: an answer that lists tool calls but stopped for another reason, such as
  // "length", ends the turn and its calls are not run.
  if (res->toolCalls.empty() || res->stopReason != "tool_calls") {
    if (auto end = co_await publishOrCut(ctx, thread, pub_.publishEnd(ctx, thread))) co_return end;
    co_return Result<void>{};
  }
  // The chat API wants the assistant message with its calls ahead of the tool messages that answer
  // them. The calls are copied, as the loop below still reads them.
  conversation.push_back(model::ChatMessage::assistant(
      res->text.empty() ? std::nullopt : std::optional<json::Str>(std::move(res->text)), res->toolCalls));
  // One call at a time, in the order asked for; the first that ends the turn leaves the rest
  // unrun.
  for (const auto& call : res->toolCalls) {
    if (auto end = co_await callTool(ctx, thread, call, conversation)) co_return end;
  }
  co_return std::nullopt;
}

Task<Result<model::ModelAnswer>> TurnRunner::askModel(const Ctx& ctx, const std::string& thread,
                                                      const model::ChatRequest& req) {
  // Declared before the relay, which holds a reference to it.
  RoundTiming timing(observer_);
  TextRelay relay{pub_, ctx, thread, timing, std::nullopt};
  auto res = co_await model::runCompletion(ctx, *openai_, req, relay);
  timing.ended(res.has_value());
  if (observer_ && res && res->usage) {
    observer_->tokensUsed(req.model, res->usage->promptTokens, res->usage->completionTokens);
  }
  co_return res;
}

Task<TurnRunner::TurnEnd> TurnRunner::callTool(const Ctx& ctx, const std::string& thread,
                                               const model::ToolCall& call,
                                               std::vector<model::ChatMessage>& conversation) {
  if (auto end = co_await publishOrCut(ctx, thread, pub_.publishToolUse(ctx, thread, call.name))) co_return end;
  ToolTiming timing(observer_);
  auto out = co_await runTool(ctx, call.name, call.arguments);
  // The name is the model's own text and may match no tool; the observer then gets "unknown"
  // instead of whatever the model wrote.
  timing.ended(offersTool(call.name) ? std::string_view(call.name) : "unknown", out ? nullptr : &out.error(),
               ctx->done());
  // A call the stop cut short is not recorded: its error is the stop's.
  if (ctx->done()) co_return co_await cutShort(ctx, thread);
  // A failed call's error, which may carry what the platform sent back,
  // is published and goes to the model: never with a key in it.
  std::string errorText = out ? std::string() : redact(out.error().text());
  // A failed call does not end the turn: its error text stands in as the output, so the model
  // reads it and can react in the next round.
  std::string output = out ? std::move(*out) : errorText;
  auto end = co_await publishOrCut(
      ctx, thread, pub_.publishToolCall(ctx, thread, call.id, call.name, output, call.arguments, errorText));
  if (end) co_return end;
  conversation.push_back(model::ChatMessage::tool(call.id, std::move(output)));
  co_return std::nullopt;
}

Task<TurnRunner::TurnEnd> TurnRunner::publishOrCut(const Ctx& ctx, const std::string& thread,
                                                   Task<bool> publication) {
  // Awaited before the if for GCC 12: see base/loop.h.
  const bool published = co_await std::move(publication);
  // A publication that went out counts even if the context ended meanwhile, so a turn whose "end"
  // is out still succeeds.
  if (published || !ctx->done()) co_return std::nullopt;
  co_return co_await cutShort(ctx, thread);
}

Task<Result<void>> TurnRunner::cutShort(const Ctx& ctx, const std::string& thread) {
  if (lastWord_) {
    // The turn's own context has ended, so the last word goes out under another. The copy holds
    // that one through the await, even if setLastWord replaces the member.
    Ctx words = lastWordCtx_;
    (void)co_await pub_.publishError(words, thread, *lastWord_);
  }
  co_return Unexpected(ctx->err().value_or(Context::canceledError()));
}

Task<Result<void>> TurnRunner::failTurn(const Ctx& ctx, const std::string& thread, const Error& err) {
  bool published = false;
  if (!ctx->done()) published = co_await pub_.publishError(ctx, thread, err);
  // The context may have ended while the error waited to go out; cutShort then speaks instead. An
  // error already published skips this, so the thread is not told twice.
  if (!published && ctx->done()) {
    // Returned from a named local for GCC 12: see base/loop.h.
    Result<void> cut = co_await cutShort(ctx, thread);
    co_return cut;
  }
  co_return Unexpected(err);
}

Task<Result<std::string>> TurnRunner::runTool(const Ctx& ctx, std::string_view name, std::string_view input) {
  // The timeout ends this child and not ctx, which is how callTool tells a slow tool, reported to
  // the model, from a stopped turn. If ctx has 3 s left and the timeout is 10 s, the child gets
  // the 3 s.
  Ctx bounded = Context::withTimeout(ctx, toolCallTimeout_, ex_);
  CancelGuard release(bounded);
  co_return co_await tl::platform::callTool(bounded, *client_, replayMaxLimit_, name, input, toolOutputMaxBytes_);
}

bool TurnRunner::offersTool(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.name == name) return true;
  }
  return false;
}

Task<Result<std::vector<model::ChatMessage>>> TurnRunner::loadHistory(const Ctx& ctx, const std::string& thread) {
  auto envelopes = co_await client_->threadMessages(ctx, thread);
  if (!envelopes) co_return Unexpected(envelopes.error());
  // Rebuilding reads every stored payload: a long history takes
  // milliseconds, which the work pool spends instead of the loop.
  auto rebuild = [&] { return windowHistory(reconstructMessages(*envelopes), maxHistoryMessages_); };
  // 63 messages are rebuilt here, 64 on the pool. The lambda refers to envelopes in this
  // coroutine's frame, which stays in place while the await is pending.
  if (envelopes->size() < kRebuildOnTheLoopBelow) co_return rebuild();
  co_return co_await offload(rebuild);
}

model::ChatRequest TurnRunner::buildRequest(const std::vector<model::ChatMessage>& conversation,
                                            const std::string& model) const {
  model::ChatRequest req;
  req.model = model.empty() ? model_ : model;
  req.maxCompletionTokens = maxTokens_;
  req.includeUsage = includeUsage_;
  req.messages.reserve(conversation.size() + 1);
  // Added to each request and kept out of the conversation, hence the one extra place reserved
  // above.
  if (!systemPrompt_.empty()) req.messages.push_back(model::ChatMessage::system(systemPrompt_));
  // Copied whole, since later rounds go on adding to the conversation. The window was applied when
  // the history was loaded, so what the rounds added comes on top of it.
  req.messages.insert(req.messages.end(), conversation.begin(), conversation.end());
  req.tools.reserve(tools_.size());
  for (const auto& t : tools_) req.tools.push_back(model::ChatToolDefinition{t.name, t.description, t.inputSchema});
  return req;
}

}  // namespace tl::agent
