/*
 * Answers platform REST requests from per-endpoint scripts and keeps a record that tests can query
 * or wait on. The handler passes each exchange to serve, which classifies and records the request,
 * gets a reply from replyFor and then holds, delays, sends or streams it. Scripts and record share
 * mu_, which is never held while a reply is sent or a responder runs. FakePlatform joins this
 * handler and the bus on one server.
 */
#include "sim/fake_rest.h"

#include "base/ascii.h"

#include <utility>

#include <fmt/format.h>

namespace tl::sim {

namespace {


bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) return true;
  }
  return false;
}

// Waits until the client leaves or the server stops.
void holdUntilGone(HttpExchange& ex) {
  // A false result only means the hour passed with the client still there, so the wait starts
  // again.
  while (!ex.waitClientGone(std::chrono::hours(1))) {
  }
}

}  // namespace


// ---- RestReply

RestReply RestReply::json(std::string body, int status) {
  RestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

RestReply RestReply::code(int status, std::string body) {
  RestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

RestReply RestReply::stream(std::vector<std::string> pieces, Ending ending) {
  RestReply r;
  r.pieces = std::move(pieces);
  r.ending = ending;
  return r;
}

RestReply RestReply::never() {
  RestReply r;
  r.silent = true;
  return r;
}

// ---- FakeRest

FakeRest::FakeRest() = default;

HttpServer::Handler FakeRest::handler() {
  return [this](HttpExchange& ex) { serve(ex); };
}

RestReply FakeRest::defaultReply(Endpoint e) {
  switch (e) {
    case Endpoint::AgentProviders:
      // The doubled braces are fmt escapes for single ones. The prompt is inserted without JSON
      // escaping, so it must hold no quotes, backslashes or line breaks.
      return RestReply::json(fmt::format(R"({{"default":"","default_system_prompt":"{}","providers":[]}})",
                                         kDefaultSystemPrompt));
    case Endpoint::TouchThread:
      return RestReply::code(204);
    case Endpoint::Replay:
    case Endpoint::ReplayOrder:
      return RestReply::code(200);
    case Endpoint::Status:
      return RestReply::json("{}");
    case Endpoint::Unknown:
      return RestReply::code(404, "404 page not found\n");
    default:
      return RestReply::json("[]");
  }
}

Endpoint FakeRest::classify(std::string_view method, std::string_view target, std::string* thread) {
  return classifyRequest(method, target, thread);
}

void FakeRest::set(Endpoint e, RestReply reply) {
  std::lock_guard lock(mu_);
  // Creates the script if there is none. Queued one-time replies stay and are still used first.
  auto& s = scripts_[e];
  s.standing = std::move(reply);
  s.responder = nullptr;
}

void FakeRest::setResponder(Endpoint e, Responder fn) {
  std::lock_guard lock(mu_);
  auto& s = scripts_[e];
  s.standing.reset();
  s.responder = std::move(fn);
}

void FakeRest::push(Endpoint e, RestReply reply) {
  std::lock_guard lock(mu_);
  scripts_[e].once.push_back(std::move(reply));
}

void FakeRest::reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeRest::forget() {
  std::lock_guard lock(mu_);
  // Keeps request numbers stable for handlers still running. After three requests are forgotten,
  // the next one gets number 3 and sits at seen_[3 - 3], the front.
  forgotten_ += seen_.size();
  seen_.clear();
}

// Order of choice: the oldest one-time reply, the standing reply, the responder, then the default.
// An endpoint that only had pushed replies falls back to the default once they are used up.
RestReply FakeRest::replyFor(const RestRequest& req) {
  Responder fn;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(req.endpoint);
    if (it == scripts_.end()) return defaultReply(req.endpoint);
    auto& s = it->second;
    if (!s.once.empty()) {
      RestReply r = std::move(s.once.front());
      s.once.pop_front();
      return r;
    }
    if (s.standing) return *s.standing;
    if (!s.responder) return defaultReply(req.endpoint);
    // Copied so that a set, setResponder or reset during the call cannot destroy the function
    // while it runs.
    fn = s.responder;
  }
  return fn(req);  // outside the lock: it may look at the record
}

void FakeRest::markLeft(std::size_t i) {
  std::lock_guard lock(mu_);
  // Without this check the unsigned subtraction below would wrap and index far outside the record.
  if (i < forgotten_) return;  // forgotten meanwhile
  seen_[i - forgotten_].clientLeft = true;
  cv_.notify_all();
}

void FakeRest::serve(HttpExchange& ex) {
  RestRequest req;
  req.http = ex.request();
  req.endpoint = classify(req.http.method, req.http.target, &req.thread);
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    index = forgotten_ + seen_.size();
    // Recorded before the reply is chosen, so waitRequests can return while the request is still
    // held, and a responder finds its own request in the record.
    seen_.push_back(req);
    cv_.notify_all();
  }
  RestReply reply = replyFor(req);

  auto leave = [&] {
    // A hold also ends when the server stops, and a client that was still connected then must not
    // be marked as having left.
    if (ex.clientGone()) markLeft(index);
    ex.abort();
  };
  if (reply.silent) {
    holdUntilGone(ex);
    return leave();
  }
  if (reply.delay.count() > 0 && ex.waitClientGone(reply.delay)) return leave();
  // Raw bytes replace status, headers, body and pieces, but silent and delay have already been
  // applied.
  if (reply.raw) {
    ex.writeRaw(*reply.raw);
    return;
  }

  HeaderList headers = std::move(reply.headers);
  // A reply without content, such as the default 204, gets no Content-Type.
  bool hasBody = !reply.body.empty() || !reply.pieces.empty();
  if (hasBody && !hasHeader(headers, "Content-Type")) {
    std::string_view type = "application/json";
    if (req.endpoint == Endpoint::Replay || req.endpoint == Endpoint::ReplayOrder) type = "application/x-ndjson";
    if (req.endpoint == Endpoint::Unknown) type = "text/plain; charset=utf-8";
    headers.emplace_back("Content-Type", std::string(type));
  }
  // With any pieces the reply is streamed and its body field is not sent.
  if (reply.pieces.empty()) {
    ex.respond(reply.status, std::move(headers), std::move(reply.body));
    return;
  }
  ex.start(reply.status, std::move(headers));
  for (const auto& p : reply.pieces) {
    if (!ex.write(p)) return leave();
  }
  switch (reply.ending) {
    case RestReply::Ending::End:
      ex.end();
      return;
    case RestReply::Ending::Hold:
      holdUntilGone(ex);
      return leave();
    case RestReply::Ending::Abort:
      ex.abort();
      return;
  }
}

std::vector<RestRequest> FakeRest::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<RestRequest> FakeRest::requests(Endpoint e) const {
  std::lock_guard lock(mu_);
  std::vector<RestRequest> out;
  for (const auto& r : seen_) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

std::size_t FakeRest::count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::optional<RestRequest> FakeRest::last() const {
  std::lock_guard lock(mu_);
  if (seen_.empty()) return std::nullopt;
  return seen_.back();
}

std::optional<RestRequest> FakeRest::last(Endpoint e) const {
  std::lock_guard lock(mu_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->endpoint == e) return *it;
  }
  return std::nullopt;
}

// pred runs with mu_ held, first at once and then after each wake-up. It must look only at the
// vector it is given: calling count() or requests() from it would lock mu_ a second time.
bool FakeRest::waitUntil(const std::function<bool(const std::vector<RestRequest>&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(seen_); });
}

bool FakeRest::waitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  // Counts only what is in the record now, so a forget() lowers the count again.
  return waitUntil([n](const std::vector<RestRequest>& seen) { return seen.size() >= n; }, limit);
}

bool FakeRest::waitRequests(Endpoint e, std::size_t n, std::chrono::milliseconds limit) const {
  return waitUntil(
      [e, n](const std::vector<RestRequest>& seen) {
        std::size_t k = 0;
        for (const auto& r : seen) k += r.endpoint == e ? 1 : 0;
        return k >= n;
      },
      limit);
}

bool FakeRest::waitClientLeft(std::size_t i, std::chrono::milliseconds limit) const {
  // Here i is a position in the current record, unlike the running number markLeft takes. A
  // request that has not arrived yet just keeps the wait going.
  return waitUntil([i](const std::vector<RestRequest>& seen) { return i < seen.size() && seen[i].clientLeft; },
                   limit);
}

// ---- FakePlatform

FakePlatform::FakePlatform() : server_(std::make_unique<HttpServer>(rest_.handler())) { bus_.attach(*server_); }

// The server's handler points into rest_, which is declared first and so outlives both server_ and
// bus_ during destruction.
FakePlatform::~FakePlatform() { stop(); }

std::string FakePlatform::wsUrl() const { return fmt::format("ws://127.0.0.1:{}/ws", server_->port()); }

void FakePlatform::stop() {
  bus_.stop();
  server_->stop();
}

}  // namespace tl::sim
