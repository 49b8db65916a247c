/*
 * Hands HTTP exchanges to connections, kept per origin and proxy, and dials when none can take
 * them. submit() queues an exchange at its origin and serve() matches the queue with what pick()
 * offers, starting dials for the rest. A finished dial, onRoom() and onGone() lead back to serve()
 * while exchanges wait, so the queue moves whenever capacity changes. An exchange submitted as
 * fresh skips the queue and gets a connection kept in loners_, outside originOf_. A timed sweep
 * drops what has been idle too long.
 */
#include "http/pool.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/ascii.h"
#include "http/dial.h"
#include "http/h1_connection.h"
#include "http/h2_connection.h"

namespace tl::http {

namespace {

// How often idle connections are looked at.
constexpr std::chrono::seconds kSweepEvery{10};

}  // namespace

// What is shared by the exchanges for one key. It is their carrier while they wait, so abandoning
// one there just takes it out of the queue.
struct Pool::Origin final : Carrier {
  std::string key;
  Target target;
  std::optional<ProxyAddress> proxy;
  Protocol protocol = Protocol::Unknown;
  std::vector<std::unique_ptr<Connection>> connections;
  std::deque<std::shared_ptr<Exchange>> waiting;
  std::size_t dialing = 0;       // dials for the waiting exchanges
  std::size_t dialingAlone = 0;  // dials for exchanges of their own
  Connection::Clock::time_point lastUsed = Connection::Clock::now();

  // Whether nothing of it is left: it can go once unused for the limit.
  [[nodiscard]] bool empty() const { return connections.empty() && waiting.empty() && dialing + dialingAlone == 0; }

  void resume(Exchange&) override {}
  void abandon(Exchange& ex) override {
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.get() == &ex; });
    if (it != waiting.end()) waiting.erase(it);
  }
};

Pool::Pool(const Executor& ex) : executor_(ex) {}

Pool::~Pool() {
  *alive_ = false;
  for (auto& [key, o] : origins_) {
    for (auto& ex : o->waiting) ex->fail(Error("the HTTP client is gone"));
    o->waiting.clear();
    for (auto& c : o->connections) c->close();
  }
  for (auto& c : loners_) c->close();
}

std::size_t Pool::connectionsOpen() const {
  std::size_t n = loners_.size();
  for (const auto& [key, o] : origins_) n += o->connections.size();
  return n;
}

void Pool::submit(const std::shared_ptr<Exchange>& ex, bool fresh) {
  const Target& t = ex->target();
  std::string proxyUrl = proxyFor(t.scheme, t.host, t.port);
  // The host is lowercased so that Example.org and example.org share connections; the proxy is
  // part of the key because a connection made through it serves only that route.
  std::string key = t.scheme + "://" + joinHostPort(lowerAscii(t.host), t.port);
  if (!proxyUrl.empty()) key += " via " + proxyUrl;
  auto& slot = origins_[key];
  if (!slot) {
    auto o = std::make_unique<Origin>();
    o->key = key;
    o->target = t;
    o->target.path.clear();
    if (!proxyUrl.empty()) {
      auto p = parseProxy(proxyUrl);
      if (!p) {
        ex->fail(p.error());
        // The lookup above already inserted a null slot; it must go, since the loops over origins_
        // dereference every entry.
        origins_.erase(key);
        return;
      }
      o->proxy = std::move(*p);
    }
    // Plain http is HTTP/1.1; https learns its protocol from the first dial.
    if (t.scheme == "http") o->protocol = Protocol::H1;
    slot = std::move(o);
    armSweep();
  }
  Origin& o = *slot;
  o.lastUsed = Connection::Clock::now();
  if (fresh) return startDial(o, ex);
  o.waiting.push_back(ex);
  ex->attach(&o);
  serve(o);
}

// Returns null when nothing has room. Among connections that are not multiplexed, the latest
// idleSince wins, so the others age towards the idle limit.
Connection* Pool::pick(Origin& o) {
  Connection* idle = nullptr;
  for (auto& c : o.connections) {
    if (c->finished() || c->room() == 0) continue;
    if (c->multiplexed()) return c.get();  // the oldest HTTP/2 connection with room
    if (!idle || c->idleSince > idle->idleSince) idle = c.get();  // the most recently used
  }
  return idle;
}

void Pool::serve(Origin& o) {
  while (!o.waiting.empty()) {
    Connection* c = pick(o);
    if (!c) break;
    auto ex = std::move(o.waiting.front());
    o.waiting.pop_front();
    // An exchange that ended while queued is dropped without using up the connection, which the
    // next round can pick again.
    if (ex->ended()) continue;
    c->start(std::move(ex));
  }
  if (o.waiting.empty()) return;
  std::size_t need = 0;
  if (o.protocol == Protocol::H1) {
    // One connection each.
    need = o.waiting.size() > o.dialing ? o.waiting.size() - o.dialing : 0;
  } else if (o.dialing == 0) {
    // One at a time, while none that is coming up (or still learning the
    // peer's limit) could take them.
    bool coming = std::any_of(o.connections.begin(), o.connections.end(), [](const auto& c) {
      return !c->finished() && c->multiplexed() && c->room() == 0 && c->active() == 0 && !c->carried;
    });
    // For an unknown protocol this single dial also settles what follows: if it turns out to be
    // HTTP/1.1, the next serve() takes the branch above and dials for those still waiting.
    need = coming ? 0 : 1;
  }
  for (std::size_t i = 0; i < need; ++i) startDial(o);
}

void Pool::startDial(Origin& o, std::shared_ptr<Exchange> alone) {
  // Counted before the task is spawned, so that a serve() in between does not dial again for the
  // same exchanges.
  ++(alone ? o.dialingAlone : o.dialing);
  ++dials_;
  boost::asio::co_spawn(executor_, dial(o.key, std::move(alone)), boost::asio::detached);
}

Task<void> Pool::dial(std::string key, std::shared_ptr<Exchange> alone) {
  auto self = shared_from_this();
  // The pointer stays good across the wait below: the dial is counted, so empty() is false and the
  // sweep keeps the origin.
  Origin* o = origins_.at(key).get();
  Ctx ctx = Context::withTimeout(Context::background(), kDialTimeout, executor_);
  CancelGuard release(ctx);
  const bool https = o->target.scheme == "https";
  DialPlan plan{o->target.host, o->target.port, o->proxy, https, false, https};
  auto link = co_await dialLink(ctx, tls_, plan);
  if (link && (*link)->resumed()) ++resumed_;
  // Lowered before the result is handled, because dialFailed() and serve() take this count as the
  // dials still to come.
  --(alone ? o->dialingAlone : o->dialing);
  o->lastUsed = Connection::Clock::now();
  if (!link) {
    if (alone) {
      alone->fail(link.error());
    } else {
      dialFailed(*o, link.error());
    }
    co_return;
  }
  const bool h2 = (*link)->alpn() == "h2";
  // Only the first successful dial sets the protocol; later ones leave it as it is.
  if (o->protocol == Protocol::Unknown) o->protocol = h2 ? Protocol::H2 : Protocol::H1;
  // The proxy is passed on for plain http only, where requests are addressed to it; for https the
  // connection speaks to the origin.
  auto conn = makeConnection(std::move(*link), o->proxy && !https ? &*o->proxy : nullptr);
  if (alone) {
    if (alone->ended()) co_return;
    conn->start(alone);
    loners_.push_back(std::move(conn));
    co_return;
  }
  // Registered before serve() hands it work, since onRoom() and onGone() tell an origin's
  // connection from a loner by this map.
  originOf_[conn.get()] = o;
  o->connections.push_back(std::move(conn));
  serve(*o);
  if (o->waiting.empty()) {
    closeIdle(*o);
    armSweep();
  }
}

void Pool::dialFailed(Origin& o, const Error& why) {
  if (o.protocol == Protocol::H1) {
    // This dial was one waiting exchange's: the oldest one gets its error.
    if (o.waiting.size() > o.dialing) {
      auto ex = std::move(o.waiting.front());
      o.waiting.pop_front();
      ex->fail(why);
    }
  } else if (o.dialing == 0 && !pick(o)) {
    // They all waited for this one.
    auto waiting = std::move(o.waiting);
    // The queue is emptied before anyone is told, so whatever a failing exchange sets off meets a
    // consistent origin, not a list being walked.
    o.waiting.clear();
    for (auto& ex : waiting) ex->fail(why);
  }
  // Whoever is left gets a connection with room or, if needed, a new dial.
  if (!o.waiting.empty()) serve(o);
}

std::unique_ptr<Connection> Pool::makeConnection(std::unique_ptr<Link> link, const ProxyAddress* forwardingProxy) {
  if (link->alpn() == "h2") return std::make_unique<H2Connection>(std::move(link), this);
  if (!forwardingProxy) return std::make_unique<H1Connection>(std::move(link), this, false);
  return std::make_unique<H1Connection>(std::move(link), this, true, proxyAuthorization(*forwardingProxy));
}

void Pool::onRoom(Connection& c) {
  auto it = originOf_.find(&c);
  if (it == originOf_.end()) {
    // A connection of its own: closed once its exchange has ended.
    auto l = std::find_if(loners_.begin(), loners_.end(), [&](const auto& p) { return p.get() == &c; });
    if (l != loners_.end() && (*l)->active() == 0) {
      (*l)->close();
      // This destroys c, so the caller must not touch it after onRoom() returns.
      loners_.erase(l);
    }
    return;
  }
  Origin& o = *it->second;
  if (!o.waiting.empty()) return serve(o);
  closeIdle(o);
  armSweep();
}

void Pool::onGone(Connection& c) {
  auto it = originOf_.find(&c);
  if (it == originOf_.end()) {
    auto l = std::find_if(loners_.begin(), loners_.end(), [&](const auto& p) { return p.get() == &c; });
    if (l != loners_.end()) loners_.erase(l);
    return;
  }
  Origin& o = *it->second;
  originOf_.erase(it);
  auto conn = std::find_if(o.connections.begin(), o.connections.end(), [&](const auto& p) { return p.get() == &c; });
  // Read now, because erasing the connection below destroys c.
  std::optional<Error> early = c.earlyFailure();
  if (conn != o.connections.end()) {
    (*conn)->close();
    o.connections.erase(conn);
  }
  // A connection that failed early counts as a failed dial, so waiting exchanges can get its error
  // instead of dialling on without end.
  if (early) return dialFailed(o, *early);
  if (!o.waiting.empty()) serve(o);
}

// Trims idle connections that are not multiplexed down to kMaxIdleConnections, least recently used
// first. Busy and multiplexed ones are neither counted nor closed here.
void Pool::closeIdle(Origin& o) {
  std::size_t idle = 0;
  for (const auto& c : o.connections) idle += !c->multiplexed() && c->active() == 0 && !c->finished() ? 1 : 0;
  while (idle > kMaxIdleConnections) {
    auto oldest = o.connections.end();
    for (auto it = o.connections.begin(); it != o.connections.end(); ++it) {
      const auto& c = *it;
      if (c->multiplexed() || c->active() != 0 || c->finished()) continue;
      if (oldest == o.connections.end() || c->idleSince < (*oldest)->idleSince) oldest = it;
    }
    // The map is keyed by the connection's address, so its entry goes before the connection is
    // freed.
    originOf_.erase(oldest->get());
    (*oldest)->close();
    o.connections.erase(oldest);
    --idle;
  }
}

void Pool::setIdleLimit(std::chrono::milliseconds limit) {
  idleLimit_ = limit;
  if (!sweepArmed_) return;
  // The sweep comes again at the new pace.
  sweep_->cancel();
  // The cancelled wait returns early on its error and leaves this flag alone; without the reset
  // armSweep() would do nothing.
  sweepArmed_ = false;
  armSweep();
}

// Every kSweepEvery (or a sixth of the limit) while anything is kept:
// connections idle for the limit close, and origins and TLS sessions
// unused for as long are forgotten.
void Pool::armSweep() {
  if (sweepArmed_) return;
  sweepArmed_ = true;
  if (!sweep_) sweep_.emplace(executor_);
  // A limit of 30 s gives a sweep every 5 s; one of 90 s would give 15 s and is capped at 10 s.
  sweep_->expires_after(std::min<std::chrono::milliseconds>(kSweepEvery, idleLimit_ / 6));
  sweep_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    // The flag is shared with the handler, so it can be read even when the pool is gone and its
    // members cannot.
    if (ec || !*alive) return;
    sweepArmed_ = false;
    const auto now = Connection::Clock::now();
    for (auto o = origins_.begin(); o != origins_.end();) {
      auto& connections = o->second->connections;
      for (auto it = connections.begin(); it != connections.end();) {
        Connection& c = **it;
        if (c.active() == 0 && !c.finished() && now - c.idleSince >= idleLimit_) {
          originOf_.erase(&c);
          c.close();
          it = connections.erase(it);
          continue;
        }
        ++it;
      }
      // An origin's own idle time therefore runs from the last sweep that still found a connection
      // in it, not from its last request.
      if (!connections.empty()) o->second->lastUsed = now;
      if (o->second->empty() && now - o->second->lastUsed >= idleLimit_) {
        o = origins_.erase(o);
        continue;
      }
      if (tls_) {
        // A session stays while an origin that uses it is kept.
        tls_->keep(sessionKey(o->second->target.host, o->second->target.port));
        if (const auto& p = o->second->proxy; p && p->tls) tls_->keep(sessionKey(*p));
      }
      ++o;
    }
    // Comes after the loop, which has by then marked the sessions of the origins that stay.
    if (tls_) tls_->forgetSessionsUsedBefore(now - idleLimit_);
    // With nothing left to age the timer stops; the next new origin arms it again.
    if (!origins_.empty() || (tls_ && tls_->sessionsKept() > 0)) armSweep();
  });
}

}  // namespace tl::http
