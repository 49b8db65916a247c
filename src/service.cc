#include "service.h"

#include <exception>

#include <boost/asio/detached.hpp>

#include "base/log.h"

namespace tl {

namespace {

// The "error" change of a refused request, as a task of its own (it takes
// its arguments by value: the hook returns at once).
Task<void> publishRefusal(TurnRunner* r, Ctx ctx, std::string thread, Error err) {
  co_await r->publisher().streamError(ctx, thread, err);
}

}  // namespace

Task<Result<std::unique_ptr<Service>>> Service::create(Ctx ctx, Config cfg, admin::Metrics* metrics) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Service> s(new Service());
  s->cfg_ = cfg;
  // One connection cache for the platform and the model service (the
  // runner's model client shares this client's); the platform's requests
  // carry the 15-second limit.
  s->client_ = std::make_shared<RestClient>(ex, tradeloomHttpBase(cfg.tradeloomWsUrl), cfg.tradeloomApiKey,
                                            metrics ? metrics->platformTraffic() : nullptr);

  auto prompt = co_await s->client_->defaultSystemPrompt(ctx);
  if (!prompt) co_return wrapErr("fetch default system prompt", prompt.error());
  auto tools = co_await s->client_->agentTools(ctx);
  if (!tools) co_return wrapErr("fetch tool catalog", tools.error());
  logf("{}: bootstrap: {} tools, system prompt {} bytes", cfg.name, tools->size(), prompt->size());

  s->outbound_ = std::make_unique<OutboundQueue>(ex, OutboundQueue::kDefaultCapacity);
  s->outbound_->setObserver(metrics);
  TurnHooks hooks;
  if (metrics) hooks = TurnHooks{metrics, metrics, metrics->modelTraffic()};
  auto runner =
      TurnRunner::create(cfg, s->client_, *s->outbound_, std::move(*prompt), std::move(*tools), hooks);
  if (!runner) co_return Unexpected(runner.error());
  s->runner_ = std::move(*runner);

  // The hook runs on the session's read loop: it takes the request's place
  // in its thread's line at once, then starts the turn as a task of its own.
  TurnRunner* r = s->runner_.get();
  std::string name = cfg.name;
  RequestHook hook = [r, name, ex, metrics](const Ctx& c, const std::string& thread, const AgentRequestPayload& req) {
    if (metrics) metrics->turnStarted();
    if (auto refused = r->refusal(thread, req.text)) {
      // Answered at once with the thread's error change; nothing else runs.
      logf("{}: turn {}: {}", name, thread, *refused);
      if (metrics) metrics->turnEnded("refused");
      asio::co_spawn(ex, publishRefusal(r, c, thread, *refused), asio::detached);
      return;
    }
    TurnOrder::Ticket ticket = r->enqueue(thread);
    asio::co_spawn(ex, r->runTurn(c, thread, req.text, req.model, std::move(ticket)),
                   [name, thread, c, metrics](std::exception_ptr e, Result<void> res) {
                     if (e) std::rethrow_exception(e);
                     if (metrics) metrics->turnEnded(res ? "end" : c->done() ? "abandoned" : "error");
                     // A turn cut short by the stop is abandoned, not reported.
                     if (!res && !c->done()) logf("{}: turn {}: {}", name, thread, res.error());
                   });
  };

  s->bus_ = std::make_unique<BusSession>(cfg.name, std::move(hook), *s->outbound_, metrics);
  co_return s;
}

admin::HealthStatus Service::status() const {
  admin::HealthStatus st;
  st.bootstrapDone = true;
  st.busConnected = bus_->connected();
  st.cid = bus_->cid();
  if (auto at = bus_->lastConnectAt()) {
    st.secondsSinceConnect = std::chrono::duration<double>(std::chrono::steady_clock::now() - *at).count();
  }
  const TurnOrder& order = runner_->turnOrder();
  st.turnsRunning = static_cast<std::int64_t>(order.threads());
  st.turnsWaiting = static_cast<std::int64_t>(order.turns() - order.threads());
  st.queueDepth = static_cast<std::int64_t>(outbound_->size());
  st.queueWaitingProducers = static_cast<std::int64_t>(outbound_->waiting());
  return st;
}

Task<Result<void>> Service::run(Ctx ctx) {
  co_await bus_->reconnectLoop(ctx, cfg_);
  co_return Result<void>{};
}

}  // namespace tl
