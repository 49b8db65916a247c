#include "agent/turn_runner.h"

#include <fmt/format.h>

#include "agent/history.h"
#include "base/redact.h"
#include "model/run_completion.h"
#include "platform/tools.h"

namespace tl {

TurnRunner::TurnRunner(TurnOptions options, std::unique_ptr<ModelClient> model, std::shared_ptr<RestClient> client,
                       OutboundQueue& queue, std::string systemPrompt, std::vector<AgentTool> tools, TurnHooks hooks)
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
      ex_(client_->http()->executor()),
      order_(ex_),
      observer_(hooks.turns) {}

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
  if (!co_await ticket.wait(ctx)) co_return Unexpected(ctx->err().value_or(Context::canceledError()));

  if (auto r = co_await client_->touchThread(ctx, thread); !r) co_return wrapErr("touch thread", r.error());
  co_await pub_.emitThinking(ctx, thread);

  auto history = co_await loadHistory(ctx, thread);
  if (!history) {
    co_await pub_.streamError(ctx, thread, history.error());
    co_return wrapErr("load history", history.error());
  }
  co_await pub_.publishAgentMessage(ctx, thread, "user", text);
  std::vector<ChatMessage> conversation = std::move(*history);
  conversation.push_back(ChatMessage::user(text));

  for (int round = 0; round < kMaxRounds; ++round) {
    ChatRequest req = buildParams(conversation, model);
    // With an observer, the round's fragments are counted here and told
    // once, when the answer has ended.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = observer_ ? Clock::now() : Clock::time_point();
    std::size_t relayed = 0;
    std::optional<Clock::duration> firstFragment;
    auto relay = [this, &relayed, &firstFragment, started] {
      if (!observer_) return;
      if (relayed++ == 0) firstFragment = Clock::now() - started;
    };
    FragmentSink onText;
    onText.offer = [this, &thread, &relay](std::string_view fragment) {
      if (!pub_.tryStreamDelta(thread, fragment)) return false;
      relay();
      return true;
    };
    onText.deliver = [this, &ctx, &thread, &relay](std::string fragment) {
      relay();
      return pub_.streamDelta(ctx, thread, std::move(fragment));
    };
    auto res = co_await runCompletion(ctx, *openai_, req, std::move(onText));
    if (observer_) {
      observer_->roundEnded(relayed, firstFragment, Clock::now() - started, res.has_value());
      if (res && res->usage) observer_->tokensUsed(req.model, res->usage->promptTokens, res->usage->completionTokens);
    }
    if (!res) {
      co_await pub_.streamError(ctx, thread, res.error());
      co_return Unexpected(res.error());
    }
    if (!res->text.empty()) co_await pub_.publishAgentMessage(ctx, thread, "assistant", res->text);
    if (res->toolCalls.empty() || res->stopReason != "tool_calls") {
      co_await pub_.streamEnd(ctx, thread);
      co_return Result<void>{};
    }
    conversation.push_back(ChatMessage::assistant(
        res->text.empty() ? std::nullopt : std::optional<json::Str>(std::move(res->text)), res->toolCalls));
    for (const auto& t : res->toolCalls) {
      co_await pub_.streamToolCall(ctx, thread, t.name);
      const Clock::time_point toolStarted = observer_ ? Clock::now() : Clock::time_point();
      auto out = co_await callTool(ctx, t.name, t.arguments);
      if (observer_) {
        std::string_view outcome = out                                                           ? "ok"
                                   : out.error().is(ErrorKind::DeadlineExceeded) && !ctx->done() ? "timeout"
                                                                                                 : "error";
        observer_->toolCalled(offersTool(t.name) ? std::string_view(t.name) : "unknown", outcome,
                              Clock::now() - toolStarted);
      }
      // A failed call's error, which may carry what the platform sent back,
      // is published and goes to the model: never with a key in it.
      std::string errorText = out ? std::string() : redact(out.error().text());
      std::string output = out ? std::move(*out) : errorText;
      co_await pub_.publishToolCall(ctx, thread, t.id, t.name, output, t.arguments, errorText);
      conversation.push_back(ChatMessage::tool(t.id, std::move(output)));
    }
  }
  Error exceeded(fmt::format("openai: exceeded {} tool-use rounds without a final answer", kMaxRounds));
  co_await pub_.streamError(ctx, thread, exceeded);
  co_return Unexpected(exceeded);
}

Task<Result<std::string>> TurnRunner::callTool(const Ctx& ctx, std::string_view name, std::string_view input) {
  Ctx bounded = Context::withTimeout(ctx, toolCallTimeout_, ex_);
  CancelGuard release(bounded);
  co_return co_await tl::callTool(bounded, *client_, replayMaxLimit_, name, input);
}

bool TurnRunner::offersTool(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.name == name) return true;
  }
  return false;
}

Task<Result<std::vector<ChatMessage>>> TurnRunner::loadHistory(const Ctx& ctx, const std::string& thread) {
  auto envelopes = co_await client_->threadMessages(ctx, thread);
  if (!envelopes) co_return Unexpected(envelopes.error());
  // Rebuilding reads every stored payload: a long history takes
  // milliseconds, which the work pool spends instead of the loop.
  auto rebuild = [&] { return windowHistory(reconstructMessages(*envelopes), maxHistoryMessages_); };
  if (envelopes->size() < kRebuildOnTheLoopBelow) co_return rebuild();
  co_return co_await offload(rebuild);
}

ChatRequest TurnRunner::buildParams(const std::vector<ChatMessage>& conversation, const std::string& model) const {
  ChatRequest req;
  req.model = model.empty() ? model_ : model;
  req.maxCompletionTokens = maxTokens_;
  req.includeUsage = includeUsage_;
  req.messages.reserve(conversation.size() + 1);
  if (!systemPrompt_.empty()) req.messages.push_back(ChatMessage::system(systemPrompt_));
  req.messages.insert(req.messages.end(), conversation.begin(), conversation.end());
  req.tools.reserve(tools_.size());
  for (const auto& t : tools_) req.tools.push_back(ChatToolDefinition{t.name, t.description, t.inputSchema});
  return req;
}

}  // namespace tl
