#include "agent/admission.h"

#include <exception>

#include <boost/asio/detached.hpp>

#include "base/log.h"

namespace tl::agent {

TurnGate::TurnGate(const Executor& ex, Ctx turns, Ctx words)
    : turns_(std::move(turns)), words_(std::move(words)), none_(ex) {}

void TurnGate::ended() {
  if (--underWay_ == 0) none_.wake();
}

Task<bool> TurnGate::drained(const Ctx& ctx) {
  auto ex = co_await asio::this_coro::executor;
  CtxWatch watch(ctx, ex, [this] { none_.wake(); });
  for (;;) {
    if (underWay_ == 0) co_return true;
    if (ctx->done()) co_return false;
    co_await none_.wait();
  }
}

namespace {

// The "error" change of a refused request, as a task of its own (it takes
// its arguments by value: the hook returns at once).
Task<void> publishRefusal(TurnRunner* r, TurnGate* gate, std::string thread, Error err) {
  (void)co_await r->publisher().publishError(gate->words(), thread, err);
}

}  // namespace

bus::RequestHook admitTurns(TurnRunner& runner, TurnGate& gate, std::string name, TurnObserver* observer) {
  TurnRunner* r = &runner;
  TurnGate* g = &gate;
  // The hook runs on the session's read loop: it takes the request's place
  // in its thread's line at once, then starts the turn as a task of its own.
  return [r, g, name = std::move(name), observer](const Ctx&, const std::string& thread,
                                                  const bus::AgentRequestPayload& req) {
    const Executor& ex = r->executor();
    if (observer) observer->turnStarted();
    g->began();
    auto refused = g->refusal();
    if (!refused) refused = r->refusal(thread, req.text);
    if (refused) {
      // Answered at once with the thread's error change; nothing else runs.
      logf("{}: turn {}: {}", name, thread, *refused);
      if (observer) observer->turnEnded("refused");
      asio::co_spawn(ex, publishRefusal(r, g, thread, *refused), [g](std::exception_ptr e) {
        g->ended();
        if (e) std::rethrow_exception(e);  // out of the loop: the process ends (docs/style.md)
      });
      return;
    }
    TurnOrder::Ticket ticket = r->enqueue(thread);
    const Ctx& c = g->turns();
    asio::co_spawn(ex, r->runTurn(c, thread, req.text, req.model, std::move(ticket)),
                   [name, thread, c, g, observer](std::exception_ptr e, Result<void> res) {
                     g->ended();
                     if (e) std::rethrow_exception(e);  // out of the loop: the process ends (docs/style.md)
                     if (observer) observer->turnEnded(res ? "end" : c->done() ? "abandoned" : "error");
                     // A turn cut short by the stop was told so; it is not logged.
                     if (!res && !c->done()) logf("{}: turn {}: {}", name, thread, res.error());
                   });
  };
}

}  // namespace tl::agent
