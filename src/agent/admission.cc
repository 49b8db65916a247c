#include "agent/admission.h"

#include <exception>

#include <boost/asio/detached.hpp>

#include "base/log.h"

namespace tl::agent {

namespace {

// The "error" change of a refused request, as a task of its own (it takes
// its arguments by value: the hook returns at once).
Task<void> publishRefusal(TurnRunner* r, Ctx ctx, std::string thread, Error err) {
  (void)co_await r->publisher().publishError(ctx, thread, err);
}

}  // namespace

bus::RequestHook admitTurns(TurnRunner& runner, std::string name, TurnObserver* observer) {
  TurnRunner* r = &runner;
  // The hook runs on the session's read loop: it takes the request's place
  // in its thread's line at once, then starts the turn as a task of its own.
  return [r, name = std::move(name), observer](const Ctx& c, const std::string& thread,
                                               const bus::AgentRequestPayload& req) {
    const Executor& ex = r->executor();
    if (observer) observer->turnStarted();
    if (auto refused = r->refusal(thread, req.text)) {
      // Answered at once with the thread's error change; nothing else runs.
      logf("{}: turn {}: {}", name, thread, *refused);
      if (observer) observer->turnEnded("refused");
      asio::co_spawn(ex, publishRefusal(r, c, thread, *refused), asio::detached);
      return;
    }
    TurnOrder::Ticket ticket = r->enqueue(thread);
    asio::co_spawn(ex, r->runTurn(c, thread, req.text, req.model, std::move(ticket)),
                   [name, thread, c, observer](std::exception_ptr e, Result<void> res) {
                     if (e) std::rethrow_exception(e);  // out of the loop: the process ends (docs/style.md)
                     if (observer) observer->turnEnded(res ? "end" : c->done() ? "abandoned" : "error");
                     // A turn cut short by the stop is abandoned, not reported.
                     if (!res && !c->done()) logf("{}: turn {}: {}", name, thread, res.error());
                   });
  };
}

}  // namespace tl::agent
