#include "service.h"

#include <thread>

#include "log.h"

namespace tl {

Result<std::unique_ptr<service>> service::newService(const Ctx& ctx, const Config& cfg) {
  std::unique_ptr<service> s(new service());
  s->cfg_ = cfg;
  s->client_ = std::make_shared<restClient>(tradeloomHTTPBase(cfg.TradeloomWSURL), cfg.TradeloomAPIKey);

  auto prompt = s->client_->DefaultSystemPrompt(ctx);
  if (!prompt) return wrapErr("fetch default system prompt", prompt.error());
  auto tools = s->client_->AgentTools(ctx);
  if (!tools) return wrapErr("fetch tool catalog", tools.error());
  logf("{}: bootstrap: {} tools, system prompt {} bytes", cfg.Name, tools->size(), prompt->size());

  auto runner = agentTurnRunner::newAgentTurnRunner(cfg, s->client_, nullptr, std::move(*prompt), std::move(*tools));
  if (!runner) return Unexpected(runner.error());
  s->runner_ = std::move(*runner);

  // The hook runs on the session thread: it takes the request's place in its
  // thread's queue at once, then hands the turn to a thread of its own.
  std::shared_ptr<agentTurnRunner> r = s->runner_;
  std::string name = cfg.Name;
  RequestHook hook = [r, name](const Ctx& c, const std::string& thread, const AgentRequestPayload& req) {
    turnTicket ticket = r->enqueue(thread);
    std::thread([r, name, c, thread, text = req.Text, model = req.Model, t = std::move(ticket)]() mutable {
      auto res = r->runTurn(c, thread, text, model, std::move(t));
      if (!res) logf("{}: turn {}: {}", name, thread, res.error());
    }).detach();
  };

  auto outbound = std::make_shared<OutboundQueue>(256);
  s->conn_ = std::make_unique<conn>(cfg.Name, std::move(hook), std::move(outbound));
  s->runner_->setConn(s->conn_.get());
  return s;
}

Result<void> service::run(const Ctx& ctx) {
  conn_->reconnectLoop(ctx, cfg_);
  return {};
}

}  // namespace tl
