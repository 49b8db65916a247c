/*
 * Keeps a service attached to the message bus, one connection after another, until its context
 * ends or finish is called. reconnectLoop calls connect, which dials, shakes hands and subscribes,
 * then runs a read loop beside a spawned writer task. Inbound frames pass through dispatch to the
 * request hook, while outbound frames go from the queue through nextRun into write. Frames left
 * over from a failed write, the connection id and the end cause are session members, so they
 * outlive a single connection. The writer must have ended before connect returns, because it
 * borrows the socket and the Writer from connect's frame.
 */
#include "bus/bus_session.h"

#include <cmath>
#include <random>

#include "base/format.h"
#include "base/log.h"
#include "base/topic.h"
#include "bus/websocket.h"
#include "json/json.h"

namespace tl::bus {

using namespace std::chrono_literals;

// With name "openai", "agent.openai.t1" gives "t1", while "agent.openai.t1.x" gives "" because its
// rest holds a dot. dispatch takes the empty string as "not a request" and drops the message.
std::string threadIdFromRequestTopic(const std::string& topic, const std::string& name) {
  std::string prefix = "agent." + name + ".";
  if (!topic.starts_with(prefix)) return "";
  std::string rest = topic.substr(prefix.size());
  if (!isTopicToken(rest)) return "";
  return rest;
}

// The factor runs from 0.9 up to just under 1.1, and the product is cut to whole milliseconds: a
// backoff of 500 gives 450 for r = 0 and 500 for r = 0.5.
std::int64_t jitteredDelayMs(std::int64_t backoffMs, double r) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(backoffMs) * (0.9 + 0.2 * r)));
}

// With the default limits the waits go 500, 1000, 2000, 4000, 8000, 16000, then stay at 30000,
// since 32000 is over the cap.
std::int64_t nextBackoffMs(std::int64_t backoffMs, std::int64_t maxMs) { return std::min(backoffMs * 2, maxMs); }

namespace {

double drawJitter() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

constexpr auto kWriteTimeout = 5s;
// Bounds the wait for the first message, and also the closing handshake in finish when its context
// has no deadline.
constexpr auto kHandshakeTimeout = 5s;

}  // namespace

std::vector<std::pair<std::string, std::string>> connectHeaders(const std::string& apiKey, const std::string& name,
                                                                const std::string& cid) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!apiKey.empty()) h.emplace_back("Authorization", "Bearer " + apiKey);
  if (!name.empty()) {
    h.emplace_back("X-Service-Name", name);
    h.emplace_back("X-Protocol-Version", "1.1");
  }
  if (!cid.empty()) h.emplace_back("X-Service-Cid", cid);
  return h;
}

// The writer task of one connection and what the read loop tells it.
struct BusSession::Writer {
  explicit Writer(const Executor& ex) : wake(ex), finished(ex) {}
  Wakeup wake;      // commands arrived, or stop was set
  Wakeup finished;  // the writer has ended
  // The flags hold the state and the wakeups only prompt another look at it, so both sides test
  // their flag in a loop around the wait.
  bool stop = false;
  bool done = false;
  bool failed = false;  // a write failed
};

BusSession::BusSession(BusOptions options, RequestHook onRequest, OutboundQueue& outbound, BusObserver* observer)
    : options_(std::move(options)), onRequest_(std::move(onRequest)), outbound_(outbound), observer_(observer) {}

Task<void> BusSession::reconnectLoop(Ctx ctx) {
  std::int64_t backoff = options_.reconnectBaseMs;
  for (;;) {
    if (ctx->done() || finishing_) co_return;
    auto start = std::chrono::steady_clock::now();
    auto r = co_await connect(ctx);
    connected_ = false;
    if (!r && !ctx->done() && !finishing_) {
      logf("{}: tradeloom: {} \u2014 reconnecting in {}ms", options_.name, r.error(), backoff);
      if (observer_) observer_->disconnected(endCause_);
    }
    if (ctx->done() || finishing_) co_return;
    // An attempt that lasted over 10 seconds, dialing included, starts the backoff again from the
    // base; shorter ones keep doubling it.
    if (std::chrono::steady_clock::now() - start > 10s) backoff = options_.reconnectBaseMs;
    std::int64_t delay = jitteredDelayMs(backoff, drawJitter());
    if (!co_await sleepFor(ctx, std::chrono::milliseconds(delay))) co_return;
    backoff = nextBackoffMs(backoff, options_.reconnectMaxMs);
  }
}

Task<Result<void>> BusSession::connect(const Ctx& ctx) {
  auto dialed = co_await dial(ctx);
  if (!dialed) co_return Unexpected(dialed.error());
  // The socket stays owned by dialed in this coroutine's frame, so the reference holds until
  // connect returns.
  ws::WebSocket& c = **dialed;
  // From here every way out closes the connection; the service context's
  // end closes it too, so that a read waiting on a quiet connection returns.
  struct Closer {
    ws::WebSocket& c;
    ws::WebSocket*& current;
    ~Closer() {
      // Cleared before the close so that finish, which tests conn_, can't pick up a connection
      // that is going away.
      current = nullptr;
      c.close();
    }
  } closer{c, conn_};
  conn_ = &c;
  auto ex = co_await asio::this_coro::executor;
  CtxWatch watcher(ctx, ex, [&c] { c.close(); });

  if (auto r = co_await handshake(c); !r) co_return r;
  if (auto r = co_await subscribe(c); !r) co_return r;
  Writer writer(ex);
  startWriter(ex, c, writer);
  Result<void> result = co_await readLoop(ctx, c, writer);
  while (closing_) co_await closeDone_->wait();
  // Needed on every path past startWriter: the write task holds references to c and writer, both
  // of which die with this frame.
  co_await stopWriter(c, writer);
  co_return result;
}

Task<Result<std::unique_ptr<ws::WebSocket>>> BusSession::dial(const Ctx& ctx) {
  ws::DialOptions dialOptions{options_.url, connectHeaders(options_.apiKey, options_.name, currentCid_)};
  auto dialed = co_await ws::dial(ctx, dialOptions, tls_);
  endCause_ = "dial";
  if (!dialed) {
    const Error& e = dialed.error();
    // A refusal changes only the reported cause and adds a log line; the error still goes back to
    // reconnectLoop, which retries with the usual backoff.
    if (e.is(ErrorKind::HttpStatus) && (e.status() == 409 || e.status() == 400)) {
      endCause_ = "rejected";
      logf("{}: tradeloom: REJECTED ({}): dial refused for service {} \u2014 check for a duplicate process or a "
           "misconfigured name; will keep retrying",
           options_.name, e.status(), quote(options_.name));
    }
    co_return wrapErr("dial", e);
  }
  co_return std::move(dialed);
}

Task<Result<void>> BusSession::handshake(ws::WebSocket& c) {
  endCause_ = "handshake";
  auto hello = co_await c.read(std::chrono::steady_clock::now() + kHandshakeTimeout);
  if (!hello) co_return wrapErr("handshake", hello.error());
  Envelope ack;
  bool decoded = static_cast<bool>(json::decode(*hello, ack));
  if (!decoded || ack.type != "control.ack") {
    co_return fail("expected control.ack, got type={}", quote(decoded ? ack.type : std::string()));
  }
  // The bus's connection id travels in the ack's reason field. It is kept across connections, and
  // the next dial sends it as X-Service-Cid.
  if (ack.ack) currentCid_ = ack.ack->reason;
  logf("{}: tradeloom: connected cid={}", options_.name, currentCid_);
  // Up from here until the read loop ends (reconnectLoop clears it).
  connected_ = true;
  lastConnectAt_ = std::chrono::steady_clock::now();
  if (observer_) observer_->connected();
  // flushed() also requires a connection, so a finish waiting between connections has to look
  // again now.
  if (progress_) progress_->wake();
  co_return Result<void>{};
}

Task<Result<void>> BusSession::subscribe(ws::WebSocket& c) {
  endCause_ = "subscribe";
  std::string pattern = "agent." + options_.name + ".>";
  auto sub = json::encode(ClientCmd{"sub", pattern, std::nullopt});  // always encodes
  // Written directly, before the writer task exists, so the subscription goes ahead of any queued
  // frame.
  if (auto w = co_await c.write(*sub); !w) co_return fail("resubscribe {}: {}", pattern, w.error());
  co_return Result<void>{};
}

void BusSession::startWriter(const Executor& ex, ws::WebSocket& c, Writer& w) {
  // The writer is a task of its own; the read loop waits for it to end
  // before the connection goes.
  asio::co_spawn(ex, write(c, w), [&w](std::exception_ptr e) {
    // Set before the wakeup, since stopWriter tests done again each time it wakes.
    w.done = true;
    w.finished.wake();
    if (e) std::rethrow_exception(e);  // out of the loop: the process ends (docs/style.md)
  });
}

Task<void> BusSession::stopWriter(ws::WebSocket& c, Writer& w) {
  // The writer takes nothing more from the queue: what is left there is
  // the next connection's.
  w.stop = true;
  // Rouses a writer asleep on an empty queue; the close that follows is for one in the middle of a
  // write.
  w.wake.wake();
  c.close();
  while (!w.done) co_await w.finished.wait();
}

Task<Result<void>> BusSession::readLoop(const Ctx& ctx, ws::WebSocket& c, const Writer& w) {
  for (;;) {
    auto msg = co_await c.read();
    if (!msg) {
      Result<void> result;
      if (!ctx->done() && !finishing_) result = wrapErr("read", msg.error());
      // A failed write closes the connection, which then makes the read fail too, so the writer's
      // flag is tested first to report the real cause.
      endCause_ = w.failed ? "write" : msg.error().is(ErrorKind::EndOfInput) ? "closed" : "read";
      co_return result;
    }
    if (observer_) observer_->received(msg->size());
    dispatch(ctx, *msg);
  }
}

void BusSession::dispatch(const Ctx& ctx, const std::string& msg) {
  Envelope env;
  if (!json::decode(msg, env)) return;
  if (env.type == "control.ack" || env.type == "control.stored") return;
  if (env.type == "control.error") {
    logf("{}: tradeloom: control.error: {}", options_.name, env.payload.text());
    return;
  }
  // Drops the service's own messages: for "openai" that means the sources "openai" and "openai.x",
  // but not "openai2".
  if (env.source == options_.name || env.source.starts_with(options_.name + ".")) return;
  if (env.type != "agent.request") return;
  std::string thread = threadIdFromRequestTopic(env.topic, options_.name);
  if (thread.empty()) return;
  AgentRequestPayload req;
  if (!env.payload.present() || !json::decode(env.payload.view(), req)) return;
  // Runs inside the read loop, so the next message isn't read until the hook returns.
  if (onRequest_) onRequest_(ctx, thread, req);
}

Task<void> BusSession::write(ws::WebSocket& c, Writer& w) {
  outbound_.setListener(&w.wake);
  std::vector<std::string> run;
  for (;;) {
    if (w.stop) break;
    run.clear();
    nextRun(run);
    if (run.empty()) {
      co_await w.wake.wait();
      continue;
    }
    std::size_t written = 0;
    // While a run is being written its frames are in neither the queue nor unsent_; without this
    // flag flushed() could report them as gone.
    writing_ = true;
    auto r = co_await c.writeAll(run, written, kWriteTimeout);
    writing_ = false;
    if (progress_) progress_->wake();
    if (observer_) {
      std::size_t bytes = 0;
      // Counts only the frames written whole: if 3 of 5 went out, the sizes of the first 3 are
      // added and the other 2 move to unsent_.
      for (std::size_t i = 0; i < written; ++i) bytes += run[i].size();
      observer_->published(written, bytes);
    }
    if (!r) {
      w.failed = true;
      // A write cut short by the read loop's end is not a failure of its
      // own; one that ran out of time is, whoever noticed first.
      if (!w.stop || r.error().is(ErrorKind::DeadlineExceeded)) logf("{}: tradeloom: write: {}", options_.name, r.error());
      // The frame that failed never went out whole: it and the rest of its
      // run go first on the next connection.
      unsent_.assign(std::make_move_iterator(run.begin() + static_cast<std::ptrdiff_t>(written)),
                     std::make_move_iterator(run.end()));
      // Makes the pending read fail, so that readLoop returns and connect can wind up.
      c.close();
      break;
    }
  }
  // The listener points into connect's frame, so the queue must let go of it before the writer
  // ends.
  outbound_.setListener(nullptr);
}

bool BusSession::flushed() const {
  return connected_ && !writing_ && unsent_.empty() && outbound_.size() == 0 && outbound_.waiting() == 0;
}

Task<void> BusSession::finish(const Ctx& bound) {
  auto ex = co_await asio::this_coro::executor;
  Wakeup progress(ex);
  progress_ = &progress;
  {
    // Wakes the wait below when the context ends, as no write or new connection may ever come to
    // do it.
    CtxWatch watch(bound, ex, [&progress] { progress.wake(); });
    while (!flushed() && !bound->done()) co_await progress.wait();
  }
  progress_ = nullptr;
  // Set only after the wait: until then reconnectLoop goes on dialing, so a lost connection can be
  // replaced and the queue still drained.
  finishing_ = true;
  if (!conn_) co_return;
  auto deadline = bound->deadline().value_or(std::chrono::steady_clock::now() + kHandshakeTimeout);
  closeDone_ = std::make_unique<Wakeup>(co_await asio::this_coro::executor);
  // Holds connect back from destroying the socket during the handshake; closeDone_ is created
  // first because connect waits on it once this is set.
  closing_ = true;
  co_await conn_->closeGracefully(deadline);
  closing_ = false;
  closeDone_->wake();
}

// Leftover frames form a run of their own ahead of the queue, which keeps the order. The swap
// relies on write having cleared run first.
void BusSession::nextRun(std::vector<std::string>& run) {
  if (!unsent_.empty()) {
    run.swap(unsent_);
    unsent_.clear();
    return;
  }
  // Everything queued goes in one run.
  outbound_.takeSome(run, outbound_.capacity());
}

}  // namespace tl::bus
