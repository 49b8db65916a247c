/*
 * Serves the WebSocket end of a connection from the upgrade request to its close, and routes
 * published envelopes between clients. attach hands each upgrade to serve, which checks it, writes
 * the ack and then stays in run until the connection ends. run passes frames to onFrame, which
 * edits the client's patterns or calls publish. mu_ guards the client, thread and traffic records
 * and is the tracker's lock too; envelopes go out to peers after it is released. A change of
 * subscriptions notifies cv_, on which the two wait methods sleep.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "json/json.h"
#include "sim/http_server_beast.h"
#include "sim/ws_peer.h"

namespace tl::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// ---- Topics

namespace {

// Splits at dots; an empty text gives one empty token.
std::vector<std::string_view> tokens(std::string_view s) {
  // The tokens are views into s, so its text must outlive them. Empty ones are kept for
  // patternProblem to report: "a..b" gives "a", "", "b", and "a." gives "a", "".
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
// would count as control characters.
bool badByte(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

// Why a service name cannot be used in topics, or nothing.
std::optional<std::string> nameProblem(std::string_view name) {
  // An empty name passes: serve takes it as a client without a name.
  for (char c : name) {
    if (c == '.' || c == '*' || c == '>' || badByte(c)) {
      return fmt::format("service name {} holds {}", quote(name), quote(std::string_view(&c, 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> patternProblem(std::string_view pattern) {
  // tokens would turn an empty text into one empty token; this test only gives the case its own
  // message.
  if (pattern.empty()) return "empty topic";
  auto toks = tokens(pattern);
  for (std::size_t i = 0; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    if (t.empty()) return fmt::format("empty token in {}", quote(pattern));
    for (char c : t) {
      if (badByte(c)) return fmt::format("white space or a control character in {}", quote(pattern));
    }
    bool wild = t.find_first_of("*>") != std::string_view::npos;
    // "*" and ">" pass as whole tokens; "a*" and "**" do not.
    if (wild && t.size() != 1) return fmt::format("wildcard inside a token in {}", quote(pattern));
    if (t == ">" && i + 1 != toks.size()) return fmt::format("\">\" before the last token in {}", quote(pattern));
  }
  return std::nullopt;
}

std::optional<std::string> topicProblem(std::string_view topic) {
  if (auto p = patternProblem(topic)) return p;
  if (topic.find_first_of("*>") != std::string_view::npos) {
    return fmt::format("wildcard in the topic {} of a published envelope", quote(topic));
  }
  return std::nullopt;
}

bool topicMatches(std::string_view pattern, std::string_view topic) {
  auto p = tokens(pattern);
  auto t = tokens(topic);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // ">" needs at least one token in its place: "a.>" matches "a.b" and "a.b.c", but not "a",
    // where i and t.size() are both 1.
    if (p[i] == ">") return t.size() > i;
    if (i >= t.size()) return false;
    if (p[i] != "*" && p[i] != t[i]) return false;
  }
  // The loop covers only the pattern's tokens, so a longer topic is rejected here: "a.*" against
  // "a.b.c" compares 2 with 3.
  return p.size() == t.size();
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- SimBus

SimBus::SimBus() : SimBus(Options{}) {}

SimBus::SimBus(Options options) : opt_(std::move(options)) {}

SimBus::~SimBus() { stop(); }

void SimBus::attach(HttpServer& server) {
  // The handler keeps a bare pointer to this bus, so the bus must outlive every call the server
  // makes to it.
  setUpgradeHandler(server, [this](BeastRequest& req, tcp::socket& socket, beast::flat_buffer&, std::uint64_t id) {
    serve(&req, &socket, id);
  });
}

void SimBus::stop() { tracker_.stopAll(); }

std::string SimBus::label(std::uint64_t id) const {
  // Gives "name#7" for a named client and "ui#7" for one without a name or no longer in clients_.
  // Callers that log a disconnect must therefore call it before they erase the entry.
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.name.empty()) return fmt::format("ui#{}", id);
  return fmt::format("{}#{}", it->second.name, id);
}

void SimBus::serve(void* reqPtr, void* socketPtr, std::uint64_t id) {
  // The header names no Boost types, so the arguments come as void*. The casts must match what the
  // handler in attach passes.
  auto& req = *static_cast<BeastRequest*>(reqPtr);
  auto& socket = *static_cast<tcp::socket*>(socketPtr);
  {
    std::lock_guard lock(mu_);
    if (!tracker_.enter()) return;
  }
  WsPeer::Options options;
  options.maxOutbox = opt_.maxOutbox;
  // This callback locks mu_. A send made with mu_ held would deadlock if it ran the callback, so
  // callers of send release the lock first.
  options.onOverflow = [this, id] {
    std::lock_guard lock(mu_);
    if (opt_.log) logf("sim bus: {} is {} messages behind: disconnected", label(id), opt_.maxOutbox);
  };
  options.decorate = [](BeastResponse& res) { res.set(http::field::server, "tradeloom-sim"); };
  auto peer = std::make_shared<WsPeer>(std::move(options));
  // Made before the first return that follows enter, so that each way out ends the call and drops
  // the client entry. The lambda takes no lock because the tracker runs it with mu_ held; locking
  // again would deadlock.
  ServeTracker::Serving serving(tracker_, [this, id] { clients_.erase(id); });

  if (!peer->adopt(socket.native_handle())) return;

  // Called with mu_ held, so it must not call anything that locks, such as sendError. The 11 is
  // Beast's form of HTTP/1.1.
  auto refuse = [&](http::status status, const std::string& why) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = why + "\n";
    res.prepare_payload();
    peer->refuse(res);
    if (opt_.log) logf("sim bus: upgrade refused ({}): {}", static_cast<int>(status), why);
  };

  std::string_view target(req.target().data(), req.target().size());
  std::string name(req["X-Service-Name"]);
  std::string version(req["X-Protocol-Version"]);
  std::string cid;
  {
    std::lock_guard lock(mu_);
    // stop may have run since enter, as the lock was released in between.
    if (tracker_.stopped()) return;
    serving.handshaking(peer->fd());
    // The query is ignored: "/ws?x=1" passes. Without a '?', find gives npos and substr keeps the
    // whole target.
    if (target.substr(0, target.find('?')) != "/ws") {
      refuse(http::status::not_found, fmt::format("no bus at {}: it is at /ws", quote(target)));
      return;
    }
    if (auto p = nameProblem(name)) {
      refuse(http::status::bad_request, *p);
      return;
    }
    if (!version.empty() && version != "1.1") {
      refuse(http::status::bad_request, fmt::format("protocol version {} is not served (1.1 is)", quote(version)));
      return;
    }
    if (!name.empty()) {
      // Entries whose handshake still runs count too, so a name is taken before its connection is
      // live.
      for (const auto& [other, c] : clients_) {
        if (c.name == name) {
          refuse(http::status::conflict, fmt::format("service {} is already connected", quote(name)));
          return;
        }
      }
    }
    // One salt serves all buses in the process, each with its own mutex, hence the atomic. The sum
    // wraps at 32 bits. The first id of a bus is "cid-0001-" and eight hex digits.
    static std::atomic<std::uint32_t> salt{std::random_device{}()};
    cid = fmt::format("cid-{:04}-{:08x}", ++cids_, salt.fetch_add(0x9e3779b9u));
    // Stored in the same critical section as the name check; otherwise two upgrades with one name
    // could both pass it. The null peer keeps publish and stats from using the client yet.
    clients_[id] = Client{nullptr, name, cid, {}};
  }

  // Runs without the lock, so a slow client does not hold up the bus. On failure, serving removes
  // the entry made above.
  if (!peer->accept(req)) return;
  {
    std::lock_guard lock(mu_);
    clients_[id].live = peer;
    serving.live(peer);
    if (opt_.log) logf("sim bus: {} connected, cid={}", label(id), cid);
  }

  bus::Envelope ack;
  ack.id = fmt::format("ack-{}", cid);
  ack.type = "control.ack";
  ack.version = "1.1";
  ack.ts = nowNanos();
  ack.source = opt_.source;
  ack.topic = "control";
  ack.ack = bus::AckMeta{"", "ok", cid};
  // Written before run starts. Patterns are added only by onFrame, which run calls, so no
  // published envelope can be sent to this client ahead of its ack.
  peer->write(*json::encode(ack));

  // The callbacks use locals of serve by reference, so they must not be called after run returns.
  peer->run([&](std::string frame) { onFrame(id, std::move(frame)); },
            [&] {
              {
                std::lock_guard lock(mu_);
                if (opt_.log) logf("sim bus: {} disconnected", label(id));
                // serving erases the same id again when serve returns; erasing a missing key does
                // nothing.
                clients_.erase(id);
                serving.gone();
              }
              cv_.notify_all();
            });
}

void SimBus::sendError(std::uint64_t id, const std::string& why) {
  bus::Envelope e;
  e.id = fmt::format("err-{}", nowNanos());
  e.type = "control.error";
  e.version = "1.1";
  e.ts = nowNanos();
  e.source = opt_.source;
  e.topic = "control";
  std::string payload;
  // Quotes and escapes the text, since the payload goes out as raw JSON.
  json::appendString(payload, why);
  e.payload = json::Raw(std::move(payload));
  std::shared_ptr<WsPeer> peer;
  {
    std::lock_guard lock(mu_);
    if (opt_.log) logf("sim bus: {}: control.error: {}", label(id), why);
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second.live) return;
    // The copied pointer keeps the peer alive after the lock is released, even if the client is
    // erased meanwhile.
    peer = it->second.live;
  }
  peer->send(*json::encode(e));
}

void SimBus::onFrame(std::uint64_t id, std::string frame) {
  bus::ClientCmd cmd;
  // The sendError calls in this method are made without mu_, which sendError locks itself.
  if (auto r = json::decode(frame, cmd); !r) return sendError(id, "malformed frame: " + r.error().text());
  if (cmd.cmd == "sub" || cmd.cmd == "unsub") {
    if (cmd.body) return sendError(id, fmt::format("a {} frame has no body", cmd.cmd));
    if (auto p = patternProblem(cmd.topic)) return sendError(id, fmt::format("{}: {}", cmd.cmd, *p));
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(id);
      // The entry may be gone by now; then there is nothing to change.
      if (it == clients_.end()) return;
      auto& pats = it->second.patterns;
      auto at = std::find(pats.begin(), pats.end(), cmd.topic);
      // A repeated "sub" adds nothing and an "unsub" of an unknown pattern is no error. Patterns
      // are compared as text, so "a.*" does not remove "a.b".
      if (cmd.cmd == "sub" && at == pats.end()) pats.push_back(cmd.topic);
      if (cmd.cmd == "unsub" && at != pats.end()) pats.erase(at);
      if (opt_.log) logf("sim bus: {} {} {}", label(id), cmd.cmd, cmd.topic);
    }
    cv_.notify_all();
    return;
  }
  if (cmd.cmd == "pub") {
    if (!cmd.body) return sendError(id, "a pub frame needs a body: the envelope to publish");
    if (!cmd.topic.empty()) return sendError(id, "a pub frame has no topic: the envelope's own topic is used");
    if (auto p = topicProblem(cmd.body->topic)) return sendError(id, "pub: " + *p);
    return publish(id, std::move(*cmd.body));
  }
  sendError(id, cmd.cmd.empty() ? std::string("a frame needs a cmd: \"sub\", \"unsub\" or \"pub\"")
                                : fmt::format("unknown cmd {}: \"sub\", \"unsub\" or \"pub\"", quote(cmd.cmd)));
}

void SimBus::publish(std::uint64_t from, bus::Envelope env) {
  // Subscribers and the thread store get this fresh encoding, not the bytes of the client's frame.
  auto text = json::encode(env);
  if (!text) return sendError(from, "pub: the envelope cannot be written again: " + text.error().text());

  // Only noted under the lock and reported later, because sendError locks mu_.
  std::optional<std::string> problem;
  std::vector<std::shared_ptr<WsPeer>> targets;
  {
    std::lock_guard lock(mu_);
    ++published_;
    if (env.durable) {
      auto tid = env.persistentMeta.find("thread_id");
      if (tid == env.persistentMeta.end() || !tid->second.isString() || tid->second.asString().empty()) {
        problem = "durable envelope without a persistent_meta.thread_id text: delivered, not stored";
      } else if (env.ttl < 0) {
        problem = fmt::format("durable envelope with ttl {}: delivered, not stored", env.ttl);
      } else {
        // A ttl of 0 means none was given: with the default options the envelope expires 86400
        // seconds from now. A negative ttl was turned away above.
        std::int64_t ttl = env.ttl > 0 ? env.ttl : opt_.defaultTtlSeconds;
        threads_[tid->second.asString()].push_back(
            Stored{*text, std::chrono::system_clock::now() + std::chrono::seconds(ttl)});
      }
    }
    // Both durable and other envelopes are kept here, apart from the thread store.
    auto& kept = traffic_[env.topic];
    kept.push_back(env);
    while (kept.size() > opt_.keepPerTopic) kept.pop_front();
    for (const auto& [id, c] : clients_) {
      if (!c.live) continue;
      for (const auto& p : c.patterns) {
        if (topicMatches(p, env.topic)) {
          targets.push_back(c.live);
          // One match is enough: a client with both "a.*" and "a.>" gets "a.b" once.
          break;
        }
      }
    }
    // Counts the chosen connections before anything is sent, so it does not tell whether a send
    // succeeded.
    delivered_ += targets.size();
  }
  if (problem) sendError(from, *problem);
  // All targets share one string. The move must stay after the store above, which copies the text.
  auto shared = std::make_shared<const std::string>(std::move(*text));
  for (auto& peer : targets) peer->send(shared);
}

std::vector<std::string> SimBus::threadMessages(const std::string& thread) {
  std::lock_guard lock(mu_);
  auto it = threads_.find(thread);
  if (it == threads_.end()) return {};
  auto now = std::chrono::system_clock::now();
  // Expired envelopes are removed only here, when their thread is read.
  std::erase_if(it->second, [&](const Stored& s) { return s.expires <= now; });
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const auto& s : it->second) out.push_back(s.json);
  // Drops the thread itself once nothing is left, so that stats does not count it.
  if (out.empty()) threads_.erase(it);
  return out;
}

std::vector<bus::Envelope> SimBus::recent(std::string_view pattern) const {
  std::vector<bus::Envelope> out;
  std::lock_guard lock(mu_);
  for (const auto& [topic, kept] : traffic_) {
    if (topic != pattern && !topicMatches(pattern, topic)) continue;
    out.insert(out.end(), kept.begin(), kept.end());
  }
  // Envelopes were gathered topic by topic, so they need sorting. Those with equal ts stay in
  // topic order, and in arrival order within a topic.
  std::stable_sort(out.begin(), out.end(), [](const bus::Envelope& a, const bus::Envelope& b) { return a.ts < b.ts; });
  return out;
}

std::map<std::string, std::size_t> SimBus::topics() const {
  std::map<std::string, std::size_t> out;
  std::lock_guard lock(mu_);
  // This is the number kept, at most keepPerTopic, not the number ever published.
  for (const auto& [topic, kept] : traffic_) out[topic] = kept.size();
  return out;
}

SimBus::Stats SimBus::stats() const {
  Stats s;
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : clients_) {
    // Clients in their handshake are left out, though they are already in clients_.
    if (!c.live) continue;
    ++s.connections;
    if (!c.name.empty()) s.services.push_back(c.name);
    s.subscriptions += c.patterns.size();
  }
  std::sort(s.services.begin(), s.services.end());
  s.threads = threads_.size();
  s.published = published_;
  s.delivered = delivered_;
  return s;
}

bool SimBus::waitSubscriber(std::string_view topic, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so an existing match returns true at once.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& [id, c] : clients_) {
      for (const auto& p : c.patterns) {
        if (c.live && topicMatches(p, topic)) return true;
      }
    }
    return false;
  });
}

bool SimBus::waitSubscriptions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t total = 0;
    for (const auto& [id, c] : clients_) total += c.patterns.size();
    // Each connection's patterns count separately: two clients on "a.>" make 2. With n of 0 the
    // result is true at once.
    return total >= n;
  });
}

}  // namespace tl::sim
