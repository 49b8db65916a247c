/*
 * Serves WebSocket connections taken over from an HTTP server, and lets other threads watch and
 * drive them by index. Each connection spends its life inside serve, which claims a slot, picks a
 * script, refuses or accepts the upgrade, and then runs the peer until it ends. The slots are the
 * parallel vectors seen_ (what was observed) and live_ (the peer while it is open); they only
 * grow, so an index stays valid. mu_ guards them, and cv_ wakes the wait methods to test their
 * condition again.
 */
#include "sim/fake_bus.h"

#include "bus/wire.h"
#include "json/json.h"
#include "sim/http_server_beast.h"
#include "sim/ws_peer.h"

namespace tl::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string FakeBus::ackWithCid(const std::string& cid) {
  bus::Envelope e;
  e.id = "ack-1";
  e.type = "control.ack";
  e.version = "1.1";
  e.source = "bus";
  e.ack = bus::AckMeta{"", "ok", cid};
  return *json::encode(e);
}

std::string FakeBus::ackWithoutBlock() {
  bus::Envelope e;
  e.id = "ack-1";
  e.type = "control.ack";
  e.version = "1.1";
  e.source = "bus";
  return *json::encode(e);
}

std::string FakeBus::envelopeOfType(const std::string& type) {
  bus::Envelope e;
  e.id = "m-1";
  e.type = type;
  e.version = "1.1";
  e.source = "bus";
  e.payload = json::Raw(R"("not for you")");
  return *json::encode(e);
}

FakeBus::FakeBus() = default;

// Has to finish before the members go, because serving threads still use the mutex, the vectors
// and this.
FakeBus::~FakeBus() { stop(); }

void FakeBus::attach(HttpServer& server) {
  // The request and socket travel as untyped pointers, which keeps Beast types out of the header;
  // serve must cast them back to exactly these types.
  setUpgradeHandler(server, [this](BeastRequest& req, tcp::socket& socket, beast::flat_buffer&, std::uint64_t id) {
    serve(&req, &socket, id);
  });
}

void FakeBus::stop() { tracker_.stopAll(); }

void FakeBus::pushScript(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

void FakeBus::setFrameSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void FakeBus::serve(void* reqPtr, void* socketPtr, std::uint64_t) {
  auto& req = *static_cast<BeastRequest*>(reqPtr);
  auto& socket = *static_cast<tcp::socket*>(socketPtr);
  std::size_t index;
  Script script;
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(mu_);
    // Entering and claiming the slot happen under one lock. A connection turned away here gets no
    // slot and is not counted.
    if (!tracker_.enter()) return;
    index = seen_.size();
    Seen s;
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    s.target = std::string(req.target());
    seen_.push_back(std::move(s));
    // Keeps live_ as long as seen_; waitClosed checks an index against seen_ only and then reads
    // live_.
    live_.push_back(nullptr);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      // The first connection has index 0 and gets "cid-1". Scripted ones count too: after two
      // scripts the third connection gets "cid-3".
      script.hello = ackWithCid("cid-" + std::to_string(index + 1));
    }
    // Copied once per connection, so a later setFrameSink affects only connections that start
    // after it.
    sink = sink_;
  }
  cv_.notify_all();

  WsPeer::Options options;
  options.onPong = [this, index] {
    std::lock_guard lock(mu_);
    ++seen_[index].pongs;
    cv_.notify_all();
  };
  auto peer = std::make_shared<WsPeer>(std::move(options));
  ServeTracker::Serving serving(tracker_);

  // From here on a failed step just returns: the slot stays in seen_, with open false and a null
  // peer.
  if (!peer->adopt(socket.native_handle())) return;
  {
    std::lock_guard lock(mu_);
    serving.handshaking(peer->fd());
  }

  if (script.refuseStatus) {
    http::response<http::string_body> res{static_cast<http::status>(script.refuseStatus), 11};
    res.set(http::field::connection, "close");
    res.body() = "refused\n";
    res.prepare_payload();
    peer->refuse(res);
    std::lock_guard lock(mu_);
    // Set only after the answer is written, so it can lag behind the count that waitConnections
    // sees.
    seen_[index].refused = true;
    cv_.notify_all();
    return;
  }

  if (!peer->accept(req)) return;
  {
    std::lock_guard lock(mu_);
    seen_[index].open = true;
    live_[index] = peer;
    serving.live(peer);
  }
  cv_.notify_all();
  if (script.hello) peer->write(*script.hello);

  peer->run(
      [&](std::string frame) {
        // The sink runs without mu_, so it may call back into this object. Its frames are not
        // stored, and waitFrames does not count them.
        if (sink) {
          sink(frame);
        } else {
          std::lock_guard lock(mu_);
          seen_[index].frames.push_back(std::move(frame));
        }
        cv_.notify_all();
      },
      [&] {
        // The close code, the open flag and the peer change under one lock, so a waiter that sees
        // the connection closed also sees its code.
        std::lock_guard lock(mu_);
        seen_[index].open = false;
        seen_[index].closeCode = peer->closeCode();
        live_[index] = nullptr;
        serving.gone();
      });
  cv_.notify_all();
}

std::size_t FakeBus::connections() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

FakeBus::Seen FakeBus::connection(std::size_t i) const {
  std::lock_guard lock(mu_);
  return i < seen_.size() ? seen_[i] : Seen{};
}

bool FakeBus::waitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

// Tests for a live peer, not for a past handshake: a connection that has already ended makes this
// wait out the limit and return false.
bool FakeBus::waitOpen(std::size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < live_.size() && live_[i] != nullptr; });
}

bool FakeBus::waitFrames(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && seen_[i].frames.size() >= n; });
}

bool FakeBus::waitPongs(std::size_t i, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && seen_[i].pongs >= n; });
}

// Also true for a slot that was refused or has not finished its handshake, so call waitOpen first
// when the end of an open connection is meant.
bool FakeBus::waitClosed(std::size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && !seen_[i].open && live_[i] == nullptr; });
}

bool FakeBus::send(std::size_t i, const std::string& message, bool binary) {
  std::shared_ptr<WsPeer> peer;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    peer = live_[i];
  }
  // Sent outside the lock, which the frame and pong callbacks need too; the shared pointer keeps
  // the peer alive if the connection ends meanwhile. True means it was live when looked up, not
  // that the message arrived.
  peer->send(message, binary);
  return true;
}

bool FakeBus::pauseReading(std::size_t i) {
  std::lock_guard lock(mu_);
  if (i >= live_.size() || !live_[i]) return false;
  live_[i]->pauseReading();
  return true;
}

bool FakeBus::ping(std::size_t i) {
  std::shared_ptr<WsPeer> peer;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    peer = live_[i];
  }
  peer->ping("are-you-there");
  return true;
}

bool FakeBus::close(std::size_t i, bool withCloseFrame) {
  std::shared_ptr<WsPeer> peer;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    peer = live_[i];
  }
  // Does not wait for the connection to end; waitClosed does that.
  peer->close(withCloseFrame);
  return true;
}

}  // namespace tl::sim
