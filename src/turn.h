// The turn runner: answers one agent request as up to 25 rounds against
// the model service, with tool calls against the platform, publishing
// everything on the bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "model_client.h"
#include "publish.h"
#include "rest_client.h"

namespace tl {

class conn;

// Rebuilds stored agent.message and agent.tool_call envelopes into the chat
// conversation: every assistant message with tool calls is followed by one
// tool message per call. Undecodable payloads and other types are skipped.
std::vector<ChatMessage> reconstructMessages(const std::vector<Envelope>& envelopes);

// Cuts a rebuilt history to its last n messages, moved forward onto a user
// message (empty when there is none); n <= 0 keeps everything.
std::vector<ChatMessage> windowHistory(std::vector<ChatMessage> messages, std::int64_t n);

// One thread's lock: turns take numbers as they arrive and are served in
// that order. The entry lives while a turn holds it or waits for it.
struct threadLock {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t nextTicket = 0;
  std::uint64_t serving = 0;
  std::size_t users = 0;  // holders and waiters; guarded by the runner's mu_
};

class agentTurnRunner;

// A place in a thread's queue, taken when a request arrives; the turn waits
// for its number, holds the lock, and gives it up when the ticket goes.
class turnTicket {
 public:
  turnTicket() = default;
  turnTicket(turnTicket&& o) noexcept { *this = std::move(o); }
  turnTicket& operator=(turnTicket&& o) noexcept;
  ~turnTicket() { release(); }

  // Waits until it is this ticket's turn.
  void wait();
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  friend class agentTurnRunner;
  void release();

  agentTurnRunner* runner_ = nullptr;
  std::string thread_;
  std::shared_ptr<threadLock> lock_;
  std::uint64_t number_ = 0;
  bool held_ = false;
};

class agentTurnRunner : public eventPublisher {
 public:
  static constexpr int kMaxRounds = 25;

  // Refuses to build without an OpenAI API key.
  static Result<std::unique_ptr<agentTurnRunner>> newAgentTurnRunner(const Config& cfg,
                                                                     std::shared_ptr<restClient> client, conn* bus,
                                                                     std::string systemPrompt,
                                                                     std::vector<AgentTool> tools);

  // The thread's lock entry, created on first use; counts a user until
  // the entry is released with releaseLock.
  std::shared_ptr<threadLock> lockFor(const std::string& thread);
  // Takes the next place in the thread's queue (at arrival, so that waiting
  // turns are served in the order their requests came).
  turnTicket enqueue(const std::string& thread);
  // Number of threads with a lock entry (a turn holding or waiting).
  std::size_t lockEntries() const;

  // One turn: lock, touch, thinking notice, history, the user's message,
  // then up to 25 rounds; "end" or "error" last. Returns the turn's error.
  Result<void> runTurn(const Ctx& ctx, const std::string& thread, const std::string& text, const std::string& model);
  Result<void> runTurn(const Ctx& ctx, const std::string& thread, const std::string& text, const std::string& model,
                       turnTicket ticket);

  // The thread's history from the platform, rebuilt and cut to the window.
  Result<std::vector<ChatMessage>> loadHistory(const Ctx& ctx, const std::string& thread);
  // The model request of one round.
  ChatRequest buildParams(const std::vector<ChatMessage>& conversation, const std::string& model) const;
  // Runs one tool within the tool-call timeout.
  Result<std::string> callTool(const Ctx& ctx, std::string_view name, std::string_view input);

  const std::string& model() const { return model_; }
  std::int64_t maxTokens() const { return maxTokens_; }
  std::chrono::milliseconds toolCallTimeout() const { return toolCallTimeout_; }

  agentTurnRunner(const Config& cfg, std::shared_ptr<restClient> client, conn* bus, std::string systemPrompt,
                  std::vector<AgentTool> tools);

 private:
  friend class turnTicket;
  void releaseLock(const std::string& thread, const std::shared_ptr<threadLock>& lock);

  ModelClient openai_;
  const std::string model_ = "gpt-4.1";
  const std::int64_t maxTokens_;
  const std::shared_ptr<restClient> client_;
  const std::string systemPrompt_;
  const std::vector<AgentTool> tools_;
  const std::int64_t maxHistoryMessages_;
  const std::chrono::milliseconds toolCallTimeout_;
  const std::int64_t replayMaxLimit_;

  mutable std::mutex mu_;  // guards threadLocks_ and the entries' users
  std::map<std::string, std::shared_ptr<threadLock>> threadLocks_;
};

}  // namespace tl
