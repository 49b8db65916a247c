#include "turn.h"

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

Result<std::string> agentTurnRunner::callTool(const Ctx& ctx, std::string_view name, std::string_view input) {
  Ctx bounded = Context::withTimeout(ctx, toolCallTimeout_);
  CancelGuard release(bounded);
  return tl::callTool(bounded, *client_, replayMaxLimit_, name, input);
}

}  // namespace tl
