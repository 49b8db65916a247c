/*
 * Wires the parts of the service together on one loop and takes them down again. create() makes
 * the REST client, fetches the prompt and the tools through it, then builds the queue, the turn
 * runner, the gate and last the bus session, which needs those three. run() drives the session
 * and, once told to stop, closes the gate, ends the turns and then the session. Two contexts carry
 * that order: cancelling the turns' context leaves the session able to write. status() reads the
 * same parts, so it needs a service that create() returned.
 */
#include "service.h"

#include "agent/admission.h"
#include "base/log.h"
#include "http/tls.h"

namespace tl {

Result<std::unique_ptr<agent::TurnRunner>> buildTurnRunner(const config::Config& cfg,
                                                           std::shared_ptr<platform::RestClient> client,
                                                           bus::OutboundQueue& queue, std::string systemPrompt,
                                                           std::vector<platform::AgentTool> tools,
                                                           admin::Metrics* metrics) {
  if (cfg.openAi.apiKey.empty()) return fail("openai: api key required (openai.api_key or OPENAI_API_KEY)");
  // Made from the REST client's HTTP client, but with options of its own. A negative idle timeout
  // is clamped: -1 becomes 0 ms, while 30000 stays as it is.
  auto http = std::make_shared<http::Client>(
      *client->http(),
      http::Options{.idleTimeout = std::chrono::milliseconds(std::max<std::int64_t>(0, cfg.openAi.streamIdleTimeoutMs)),
                    .traffic = metrics ? metrics->modelTraffic() : nullptr});
  model::ModelClientOptions modelOptions;
  modelOptions.apiKey = cfg.openAi.apiKey;
  modelOptions.baseUrl = cfg.openAi.baseUrl;
  modelOptions.orgId = cfg.openAi.orgId;
  modelOptions.projectId = cfg.openAi.projectId;
  modelOptions.http = std::move(http);
  modelOptions.observer = metrics;
  auto model = std::make_unique<model::ModelClient>(std::move(modelOptions));
  // A tool output limit of zero or less selects the default of 1 << 20, which is 1,048,576 bytes;
  // a positive one is used unchanged.
  agent::TurnOptions options{.name = cfg.name,
                             .threadTtlSeconds = cfg.threadTtlSeconds,
                             .maxTokens = cfg.openAi.maxTokens,
                             .includeUsage = cfg.openAi.includeUsage,
                             .maxHistoryMessages = cfg.maxHistoryMessages,
                             .toolCallTimeout = std::chrono::milliseconds(cfg.toolCallTimeoutMs),
                             .replayToolMaxLimit = cfg.replayToolMaxLimit,
                             .toolOutputMaxBytes = cfg.toolOutputMaxBytes > 0
                                                       ? static_cast<std::size_t>(cfg.toolOutputMaxBytes)
                                                       : std::size_t{1} << 20};
  agent::TurnHooks hooks;
  if (metrics) hooks = agent::TurnHooks{metrics};
  // The runner runs on the loop of the REST client, whose connections its
  // model client shares.
  const Executor ex = client->http()->executor();
  // The client is given away here, which is why its executor and HTTP client were read beforehand.
  return std::make_unique<agent::TurnRunner>(ex, std::move(options), std::move(model), std::move(client), queue,
                                             std::move(systemPrompt), std::move(tools), hooks);
}

// Each failure returns early, and the partly built service is destroyed with the local pointer;
// the caller sees either a complete service or an error.
Task<Result<std::unique_ptr<Service>>> Service::create(Ctx ctx, config::Config cfg, admin::Metrics* metrics) {
  auto ex = co_await asio::this_coro::executor;
  // A trust store that cannot be read stops the start, whatever is dialled.
  if (auto trust = http::checkTrustStore(); !trust) co_return Unexpected(trust.error());
  std::unique_ptr<Service> s(new Service());
  // Copied rather than moved, because the steps below go on reading cfg.
  s->cfg_ = cfg;
  // One connection cache for the platform and the model service (the
  // runner's model client shares this client's); the platform's requests
  // carry the 15-second limit.
  s->client_ =
      std::make_shared<platform::RestClient>(ex, platform::tradeloomHttpBase(cfg.tradeloomWsUrl), cfg.tradeloomApiKey,
                                             metrics ? metrics->platformTraffic() : nullptr);

  auto prompt = co_await s->client_->defaultSystemPrompt(ctx);
  if (!prompt) co_return wrapErr("fetch default system prompt", prompt.error());
  auto tools = co_await s->client_->agentTools(ctx);
  if (!tools) co_return wrapErr("fetch tool catalog", tools.error());
  logf("{}: bootstrap: {} tools, system prompt {} bytes", cfg.name, tools->size(), prompt->size());

  // The queue comes before the runner and the session, since both are handed a reference to it.
  // Its member is declared ahead of theirs, so it is also destroyed after them.
  s->outbound_ = std::make_unique<bus::OutboundQueue>(ex, bus::OutboundQueue::kDefaultCapacity);
  s->outbound_->setObserver(metrics);
  auto runner = buildTurnRunner(cfg, s->client_, *s->outbound_, std::move(*prompt), std::move(*tools), metrics);
  if (!runner) co_return Unexpected(runner.error());
  s->runner_ = std::move(*runner);

  bus::BusOptions bus{.name = cfg.name,
                      .url = cfg.tradeloomWsUrl,
                      .apiKey = cfg.tradeloomApiKey,
                      .reconnectBaseMs = cfg.reconnectBaseMs,
                      .reconnectMaxMs = cfg.reconnectMaxMs};
  // Rooted in the background context and not in ctx, so that ending the start's context later does
  // not end the session or its turns.
  s->busCtx_ = Context::withCancel(Context::background());
  s->turnsCtx_ = Context::withCancel(s->busCtx_);
  s->gate_ = std::make_unique<agent::TurnGate>(ex, s->turnsCtx_, s->busCtx_);
  // Runner and gate must exist by now: the admission handler is built from references to both.
  s->bus_ = std::make_unique<bus::BusSession>(std::move(bus), agent::admitTurns(*s->runner_, *s->gate_, cfg.name, metrics),
                                              *s->outbound_, metrics);
  co_return s;
}

admin::HealthStatus Service::status() const {
  admin::HealthStatus st;
  st.bootstrapDone = true;
  st.stopping = stopping_;
  st.busConnected = bus_->connected();
  st.cid = bus_->cid();
  if (auto at = bus_->lastConnectAt()) {
    st.secondsSinceConnect = std::chrono::duration<double>(std::chrono::steady_clock::now() - *at).count();
  }
  // Each thread with turns counts as one running turn and the rest as waiting: 5 turns over 3
  // threads give 3 running and 2 waiting.
  const agent::TurnOrder& order = runner_->turnOrder();
  st.turnsRunning = static_cast<std::int64_t>(order.threads());
  st.turnsWaiting = static_cast<std::int64_t>(order.turns() - order.threads());
  st.queueDepth = static_cast<std::int64_t>(outbound_->size());
  st.queueWaitingProducers = static_cast<std::int64_t>(outbound_->waiting());
  return st;
}

Task<Result<void>> Service::run(Ctx stop, Ctx hurry) {
  auto ex = co_await asio::this_coro::executor;
  sessionDone_ = std::make_unique<Wakeup>(ex);
  // The flag is set before the wake, so the wait at the end of run() finds it true when it looks
  // again.
  asio::co_spawn(ex, bus_->reconnectLoop(busCtx_), [this](std::exception_ptr e) {
    sessionEnded_ = true;
    sessionDone_->wake();
    if (e) std::rethrow_exception(e);  // out of the loop: the process ends (docs/style.md)
  });
  {
    // The watch is declared after the wakeup it refers to and so is destroyed first. The loop
    // tests stop itself, so a stop that has already ended needs no wake.
    Wakeup stopped(ex);
    CtxWatch watch(stop, ex, [&stopped] { stopped.wake(); });
    while (!stop->done()) co_await stopped.wait();
  }
  // Set before any waiting, so that status() reports the stop during the grace too.
  stopping_ = true;

  // A grace of zero or less, or a hurry that has already ended, goes straight to cutting turns
  // short.
  if (cfg_.stopGraceMs > 0 && !hurry->done()) {
    logf("openai: draining: {} turns under way, up to {}ms", gate_->underWay(), cfg_.stopGraceMs);
    // Closing precedes the wait; otherwise newly admitted turns could keep the gate from draining.
    gate_->close(Error("openai: the service is restarting"));
    Ctx grace = Context::withTimeout(hurry, std::chrono::milliseconds(cfg_.stopGraceMs), ex);
    CancelGuard release(grace);
    (void)co_await gate_->drained(grace);
  }

  // Whatever is still under way is cut short and told so; what it says is
  // the last the session writes before it closes.
  Ctx bound = Context::withTimeout(Context::background(), kStopBound, ex);
  CancelGuard release(bound);
  Error why("openai: the service is stopping");
  // Needed even after a grace, to change the reason; without one this is the first close.
  gate_->close(why);
  // The last word is in place before the cancel, because a turn may end as soon as it is
  // cancelled. It goes out under the bus context, which is still live.
  runner_->setLastWord(why, busCtx_);
  turnsCtx_->cancel();
  (void)co_await gate_->drained(bound);
  // The session finishes before its context is cancelled, or queued last words could be lost. All
  // waits share one bound: if draining takes 300 of the 800 ms, 500 remain for the rest.
  co_await bus_->finish(bound);
  busCtx_->cancel();
  // Wakes the same wakeup when the bound ends, so the loop below cannot wait on a session that
  // does not finish.
  CtxWatch watch(bound, ex, [this] { sessionDone_->wake(); });
  while (!sessionEnded_ && !bound->done()) co_await sessionDone_->wait();
  co_return Result<void>{};
}

}  // namespace tl
