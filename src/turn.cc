/*
 * Runs turns on conversation threads, one at a time within a thread and in order of arrival.
 * enqueue hands out a numbered ticket, runTurn waits for that number, and the ticket's destructor
 * lets the next one in. Within a turn, the conversation vector carries the state between rounds:
 * the model's tool calls and their results are appended and sent again. Each threadLock's m guards
 * its queue numbers, mu_ guards the map and the user counts, and the two mutexes are never held
 * together.
 */
#include "turn.h"

#include <fmt/format.h>

#include "stream.h"
#include "tools.h"

namespace tl {

agentTurnRunner::agentTurnRunner(const Config& cfg, std::shared_ptr<restClient> client, conn* bus,
                                 std::string systemPrompt, std::vector<AgentTool> tools)
    : eventPublisher(cfg.Name, cfg.ThreadTTLSeconds, bus),
      openai_(cfg.OpenAI.APIKey),
      maxTokens_(cfg.OpenAI.MaxTokens > 0 ? cfg.OpenAI.MaxTokens : 4096),
      client_(std::move(client)),
      systemPrompt_(std::move(systemPrompt)),
      tools_(std::move(tools)),
      maxHistoryMessages_(cfg.MaxHistoryMessages),
      toolCallTimeout_(cfg.ToolCallTimeoutMs),
      replayMaxLimit_(cfg.ReplayToolMaxLimit) {}

Result<std::unique_ptr<agentTurnRunner>> agentTurnRunner::newAgentTurnRunner(const Config& cfg,
                                                                            std::shared_ptr<restClient> client,
                                                                            conn* bus, std::string systemPrompt,
                                                                            std::vector<AgentTool> tools) {
  if (cfg.OpenAI.APIKey.empty()) return fail("openai: api key required (openai.api_key or OPENAI_API_KEY)");
  return std::make_unique<agentTurnRunner>(cfg, std::move(client), bus, std::move(systemPrompt), std::move(tools));
}

// Gives up this ticket's own place first, which can block until its number comes up. The
// moved-from ticket is left with a null lock_, so its destructor does nothing.
turnTicket& turnTicket::operator=(turnTicket&& o) noexcept {
  if (this != &o) {
    release();
    runner_ = std::exchange(o.runner_, nullptr);
    thread_ = std::move(o.thread_);
    lock_ = std::move(o.lock_);
    number_ = o.number_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void turnTicket::wait() {
  std::unique_lock lk(lock_->m);
  lock_->cv.wait(lk, [&] { return lock_->serving == number_; });
  held_ = true;
}

void turnTicket::release() {
  if (!lock_) return;
  {
    // Served or not, this number is done: a ticket dropped before its turn
    // still lets the ones after it through.
    std::unique_lock lk(lock_->m);
    // Waiting keeps the count in step: with 3 running and this ticket at 5, raising serving at
    // once would let 4 start beside 3.
    if (!held_) lock_->cv.wait(lk, [&] { return lock_->serving == number_; });
    ++lock_->serving;
  }
  // The waiters share one cv but wait for different numbers, so waking a single one could wake the
  // wrong ticket.
  lock_->cv.notify_all();
  runner_->releaseLock(thread_, lock_);
  lock_.reset();
  held_ = false;
}

std::shared_ptr<threadLock> agentTurnRunner::lockFor(const std::string& thread) {
  std::lock_guard lk(mu_);
  auto& entry = threadLocks_[thread];
  if (!entry) entry = std::make_shared<threadLock>();
  // Counted under the same hold of mu_ as the lookup, so releaseLock cannot erase the entry in
  // between.
  ++entry->users;
  return entry;
}

void agentTurnRunner::releaseLock(const std::string& thread, const std::shared_ptr<threadLock>& lock) {
  std::lock_guard lk(mu_);
  // The last user removes the entry; a later arrival gets a new one whose numbers start again at
  // 0.
  if (--lock->users == 0) threadLocks_.erase(thread);
}

std::size_t agentTurnRunner::lockEntries() const {
  std::lock_guard lk(mu_);
  return threadLocks_.size();
}

turnTicket agentTurnRunner::enqueue(const std::string& thread) {
  turnTicket t;
  t.runner_ = this;
  t.thread_ = thread;
  t.lock_ = lockFor(thread);
  std::lock_guard lk(t.lock_->m);
  t.number_ = t.lock_->nextTicket++;
  return t;
}

Result<void> agentTurnRunner::runTurn(const Ctx& ctx, const std::string& thread, const std::string& text,
                                      const std::string& model) {
  return runTurn(ctx, thread, text, model, enqueue(thread));
}

Result<void> agentTurnRunner::runTurn(const Ctx& ctx, const std::string& thread, const std::string& text,
                                      const std::string& model, turnTicket ticket) {
  ticket.wait();  // held until this function returns, on every path

  if (auto r = client_->TouchThread(ctx, thread); !r) return wrapErr("touch thread", r.error());
  emitThinking(thread);

  auto history = loadHistory(ctx, thread);
  if (!history) {
    streamError(thread, history.error());
    return wrapErr("load history", history.error());
  }
  // Published only after the history is loaded, so this text cannot come back in the history as
  // well as through the push_back below.
  publishAgentMessage(thread, "user", text);
  std::vector<ChatMessage> conversation = std::move(*history);
  conversation.push_back(ChatMessage::user(text));

  for (int round = 0; round < kMaxRounds; ++round) {
    ChatRequest req = buildParams(conversation, model);
    auto res = stream(ctx, openai_, req, [&](std::string_view fragment) { streamDelta(thread, std::string(fragment)); });
    if (!res) {
      streamError(thread, res.error());
      return Unexpected(res.error());
    }
    if (!res->Text.empty()) publishAgentMessage(thread, "assistant", res->Text);
    // Both conditions must hold to go on: calls that arrive with another stop reason are not run,
    // and the turn ends normally.
    if (res->ToolCalls.empty() || res->StopReason != "tool_calls") {
      streamEnd(thread);
      return {};
    }
    std::vector<ChatToolCall> calls;
    calls.reserve(res->ToolCalls.size());
    // Copied, not moved, because the loop below still needs the ids, names and inputs. The
    // assistant message goes in ahead of the tool messages that answer it.
    for (const auto& t : res->ToolCalls) calls.push_back(ChatToolCall{t.ToolUseID, t.ToolName, t.ToolInput.text()});
    conversation.push_back(ChatMessage::assistant(
        res->Text.empty() ? std::nullopt : std::optional<json::Str>(std::move(res->Text)), std::move(calls)));
    for (const auto& t : res->ToolCalls) {
      streamToolCall(thread, t.ToolName);
      auto out = callTool(ctx, t.ToolName, t.ToolInput.view());
      // A failed tool does not end the turn: its error text becomes the output, so the model sees
      // it in the next round.
      std::string output = out ? std::move(*out) : out.error().text();
      std::string errorText = out ? std::string() : out.error().text();
      publishToolCall(thread, t.ToolUseID, t.ToolName, output, t.ToolInput.view(), errorText);
      conversation.push_back(ChatMessage::tool(t.ToolUseID, std::move(output)));
    }
  }
  Error exceeded(fmt::format("openai: exceeded {} tool-use rounds without a final answer", kMaxRounds));
  streamError(thread, exceeded);
  return Unexpected(exceeded);
}

Result<std::string> agentTurnRunner::callTool(const Ctx& ctx, std::string_view name, std::string_view input) {
  // The timeout is counted afresh for each call, within whatever limit ctx already has.
  Ctx bounded = Context::withTimeout(ctx, toolCallTimeout_);
  CancelGuard release(bounded);
  return tl::callTool(bounded, *client_, replayMaxLimit_, name, input);
}

}  // namespace tl
