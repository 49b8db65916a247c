/*
 * Keeps one service connected to its message server and moves traffic both ways. The reconnect
 * loop dials, waits for the acknowledgement, subscribes and then reads until the connection fails,
 * waiting longer after each short-lived try. Incoming requests go to a hook on the reading thread.
 * Outgoing commands pass through a bounded queue that outlives the connections; the connection's
 * writer drains it in runs and is woken through a listener. Frames left over from a failed write
 * are kept and go first on the next connection.
 */
#include "conn.h"

#include <cmath>
#include <random>
#include <thread>

#include "format.h"
#include "json/json.h"
#include "log.h"
#include "ws_client.h"

namespace tl {

using namespace std::chrono_literals;

// Waits for room as long as the queue is full, and without a context it waits with no limit. A
// context that is done only ends the wait: if there is room, the command is still queued. False
// means that it was not.
bool OutboundQueue::put(ClientCmd cmd, const Ctx& ctx) {
  std::optional<Context::CallbackId> reg;
  // The callback takes the lock before it notifies, so the signal cannot fall between a waiter's
  // check of the context and its sleep.
  if (ctx) reg = ctx->onDone([this] {
    std::lock_guard lock(mu_);
    notFull_.notify_all();
  });
  bool ok;
  {
    std::unique_lock lock(mu_);
    if (q_.size() >= capacity_) {
      ++waiting_;
      notFull_.wait(lock, [&] { return q_.size() < capacity_ || (ctx && ctx->done()); });
      --waiting_;
    }
    ok = q_.size() < capacity_;
    if (ok) {
      q_.push_back(std::move(cmd));
      // Only the first command after an empty take calls the listener; later ones find it
      // disarmed. The call runs under mu_, so the listener must not call back into this queue.
      if (armed_ && listener_) {
        armed_ = false;
        listener_();
      }
    }
  }
  if (ok) notEmpty_.notify_one();
  if (reg && *reg) ctx->removeCallback(*reg);
  return ok;
}

// Blocks for one command. Once stop is done it returns nothing, even if commands are still queued.
std::optional<ClientCmd> OutboundQueue::take(const Ctx& stop) {
  std::optional<ClientCmd> cmd;
  auto reg = stop->onDone([this] {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty() || stop->done(); });
    if (!q_.empty() && !stop->done()) {
      cmd = std::move(q_.front());
      q_.pop_front();
    }
  }
  if (reg) stop->removeCallback(reg);
  if (cmd) notFull_.notify_one();
  return cmd;
}

std::vector<ClientCmd> OutboundQueue::tryTakeSome(std::size_t max) {
  std::vector<ClientCmd> out;
  std::size_t wake = 0;
  {
    std::lock_guard lock(mu_);
    while (!q_.empty() && out.size() < max) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    if (out.empty()) armed_ = true;
    // Waiting producers are woken one per eight freed places while the queue
    // is more than half full (a woken producer usually has more to put and
    // finds the room for it), and one per take below that, so that room is
    // never left unused while someone waits.
    if (waiting_ > 0 && !out.empty()) {
      freedSince_ += out.size();
      if (q_.size() * 2 < capacity_) {
        wake = std::max<std::size_t>(1, freedSince_ / 8);
      } else {
        wake = freedSince_ / 8;
      }
      wake = std::min(wake, waiting_);
      if (wake > 0) freedSince_ = 0;
    }
  }
  for (std::size_t i = 0; i < wake; ++i) notFull_.notify_one();
  return out;
}

void OutboundQueue::setListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// For the name "openai", "agent.openai.t1" gives "t1"; a further token, as in "agent.openai.t1.x",
// gives an empty text, which the caller skips.
std::string threadIDFromRequestTopic(const std::string& topic, const std::string& name) {
  std::string prefix = "agent." + name + ".";
  if (!topic.starts_with(prefix)) return "";
  std::string rest = topic.substr(prefix.size());
  if (rest.empty() || rest.find('.') != std::string::npos) return "";
  return rest;
}

// Spreads the delay by a tenth either way: 500 gives 450 for r = 0, 500 for r = 0.5 and stays
// below 550 for r under 1.
std::int64_t jitteredDelayMs(std::int64_t backoffMs, double r) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(backoffMs) * (0.9 + 0.2 * r)));
}

// From 500 with a maximum of 30000 the steps are 1000, 2000, 4000, 8000, 16000 and then 30000.
std::int64_t nextBackoffMs(std::int64_t backoffMs, std::int64_t maxMs) { return std::min(backoffMs * 2, maxMs); }

namespace {

double drawJitter() {
  // The generator is shared by all callers and is not thread-safe by itself, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

conn::conn(std::string name, RequestHook onRequest, std::shared_ptr<OutboundQueue> outbound)
    : name_(std::move(name)), onRequest_(std::move(onRequest)), outbound_(std::move(outbound)) {}

void conn::reconnectLoop(const Ctx& ctx, const Config& cfg) {
  std::int64_t backoff = cfg.ReconnectBaseMs;
  for (;;) {
    if (ctx->done()) return;
    auto start = std::chrono::steady_clock::now();
    auto r = connect(ctx, cfg);
    if (!r && !ctx->done()) {
      logf("{}: tradeloom: {} \u2014 reconnecting in {}ms", name_, r.error(), backoff);
    }
    if (ctx->done()) return;
    // A try that lasted over 10 seconds counts as a working connection, so the waits start again
    // from the base.
    if (std::chrono::steady_clock::now() - start > 10s) backoff = cfg.ReconnectBaseMs;
    std::int64_t delay = jitteredDelayMs(backoff, drawJitter());
    if (ctx->waitFor(std::chrono::milliseconds(delay))) return;
    backoff = nextBackoffMs(backoff, cfg.ReconnectMaxMs);
  }
}

// Runs one connection from dial to end. It returns success only when the context is done; any
// other end is an error, after which the caller dials again.
Result<void> conn::connect(const Ctx& ctx, const Config& cfg) {
  auto dialed = ws::dial(ctx, {cfg.TradeloomWSURL, ConnectHeaders(cfg.TradeloomAPIKey, name_, currentCid_)});
  if (!dialed) {
    const Error& e = dialed.error();
    if (e.is(ErrorKind::HttpStatus) && (e.status() == 409 || e.status() == 400)) {
      logf("{}: tradeloom: REJECTED ({}): dial refused for service {} \u2014 check for a duplicate process or a "
           "misconfigured name; will keep retrying",
           name_, e.status(), quote(name_));
    }
    return wrapErr("dial", e);
  }
  ws::Connection& c = **dialed;
  // From here every way out closes the connection; the service context's
  // end closes it too, so that blocked reads return.
  auto watch = ctx->onDone([&c] { c.close(); });
  // Declared before the writer's guard and so destroyed after it: the writer stops first, and the
  // connection closes last.
  struct Closer {
    const Ctx& ctx;
    Context::CallbackId watch;
    ws::Connection& c;
    ~Closer() {
      if (watch) ctx->removeCallback(watch);
      c.close();
    }
  } closer{ctx, watch, c};

  auto hello = c.read(std::chrono::steady_clock::now() + 5s);
  if (!hello) return wrapErr("handshake", hello.error());
  Envelope ack;
  bool decoded = static_cast<bool>(json::decode(*hello, ack));
  if (!decoded || ack.Type != "control.ack") {
    return fail("expected control.ack, got type={}", quote(decoded ? ack.Type : std::string()));
  }
  // Kept across connections: the next dial sends this id in its headers.
  if (ack.Ack) currentCid_ = ack.Ack->Reason;
  logf("{}: tradeloom: connected cid={}", name_, currentCid_);

  std::string pattern = "agent." + name_ + ".>";
  auto sub = json::encode(ClientCmd{"sub", pattern, std::nullopt});
  // Written directly before the writer starts, so the subscription goes out ahead of any queued
  // command.
  if (auto w = c.write(*sub); !w) return fail("resubscribe {}: {}", pattern, w.error());

  // The writer runs on the connection's I/O thread: woken by the queue, it
  // writes runs of what is queued; it stops when this read loop ends.
  outbound_->setListener([&c] { c.wakePump(); });
  c.startPump({[this](std::vector<std::string>& run) { nextRun(run); },
                [this, &c](const Error& e, std::vector<std::string> rest) {
                  logf("{}: tradeloom: write: {}", name_, e);
                  // A failed write never handed a whole frame on: it and the
                  // rest of its run go first on the next connection.
                  unsent_ = std::move(rest);
                  c.close();
                },
                std::chrono::seconds(5)});
  struct StopWriter {
    OutboundQueue& q;
    ws::Connection& c;
    ~StopWriter() {
      c.stopPump();
      // The listener holds a reference to this connection and must be gone before the connection
      // is.
      q.setListener(nullptr);
    }
  } stopWriter{*outbound_, c};

  for (;;) {
    auto msg = c.read();
    if (!msg) {
      if (ctx->done()) return {};
      return wrapErr("read", msg.error());
    }
    Envelope env;
    if (!json::decode(*msg, env)) continue;
    if (env.Type == "control.ack" || env.Type == "control.stored") continue;
    if (env.Type == "control.error") {
      logf("{}: tradeloom: control.error: {}", name_, env.Payload.text());
      continue;
    }
    // Skips the service's own messages. The dot matters: for "openai", the source "openai.x" is
    // skipped but "openai2" is not.
    if (env.Source == name_ || env.Source.starts_with(name_ + ".")) continue;
    if (env.Type != "agent.request") continue;
    std::string thread = threadIDFromRequestTopic(env.Topic, name_);
    if (thread.empty()) continue;
    AgentRequestPayload req;
    if (!env.Payload.present() || !json::decode(env.Payload.view(), req)) continue;
    // The hook runs inside the read loop, so the next message is not read until it returns.
    if (onRequest_) onRequest_(ctx, thread, req);
  }
}

// Fills the writer's next run with encoded frames. A run left empty means that the queue was empty
// and is now armed to wake the writer.
void conn::nextRun(std::vector<std::string>& run) {
  // Left-over frames form a run of their own, ahead of newer commands, which keeps the order. The
  // queue is not touched and so not armed by this call.
  if (!unsent_.empty()) {
    run.swap(unsent_);
    unsent_.clear();
    return;
  }
  // Commands that cannot be encoded are dropped; keep taking until there is
  // something to write or the queue is empty (which arms its listener).
  for (;;) {
    auto cmds = outbound_->tryTakeSome(64);
    if (cmds.empty()) return;
    for (const auto& cmd : cmds) {
      if (auto enc = json::encode(cmd)) run.push_back(std::move(*enc));
    }
    if (!run.empty()) return;
  }
}

}  // namespace tl
