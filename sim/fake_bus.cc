#include "sim/fake_bus.h"

#include <unistd.h>

#include <atomic>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bus/wire.h"
#include "json/json.h"
#include "sim/http_server_beast.h"

namespace tl::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct FakeBus::Live {
  net::io_context ioc;
  // Keeps the connection's loop running while reading is paused.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> hold{net::make_work_guard(ioc)};
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  std::deque<std::pair<std::string, bool>> outbox;  // message, binary
  bool writing = false;
  bool ended = false;
  std::atomic<bool> paused{false};

  void queueWrite(std::string msg, bool binary) {
    outbox.emplace_back(std::move(msg), binary);
    if (!writing) writeNext();
  }
  void writeNext() {
    if (outbox.empty() || ended) {
      writing = false;
      return;
    }
    writing = true;
    ws->binary(outbox.front().second);
    ws->async_write(net::buffer(outbox.front().first), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (ec) {
        writing = false;
        return;
      }
      writeNext();
    });
  }
  void closeAbruptly() {
    ended = true;
    hold.reset();
    beast::error_code ec;
    ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws->next_layer().close(ec);
  }
};

std::string FakeBus::ackWithCid(const std::string& cid) {
  Envelope e;
  e.id = "ack-1";
  e.type = "control.ack";
  e.version = "1.1";
  e.source = "bus";
  e.ack = AckMeta{"", "ok", cid};
  return *json::encode(e);
}

std::string FakeBus::ackWithoutBlock() {
  Envelope e;
  e.id = "ack-1";
  e.type = "control.ack";
  e.version = "1.1";
  e.source = "bus";
  return *json::encode(e);
}

std::string FakeBus::envelopeOfType(const std::string& type) {
  Envelope e;
  e.id = "m-1";
  e.type = type;
  e.version = "1.1";
  e.source = "bus";
  e.payload = json::Raw(R"("not for you")");
  return *json::encode(e);
}

FakeBus::FakeBus() = default;

FakeBus::~FakeBus() { stop(); }

void FakeBus::attach(HttpServer& server) {
  setUpgradeHandler(server, [this](BeastRequest& req, tcp::socket& socket, beast::flat_buffer&, std::uint64_t id) {
    serve(&req, &socket, id);
  });
}

void FakeBus::stop() {
  std::vector<std::shared_ptr<Live>> live;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    live = live_;
    // Connections still in their handshake are blocked in a plain read or write.
    for (int fd : handshaking_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& l : live) {
    if (l) net::post(l->ioc, [l] { l->closeAbruptly(); });
  }
  // No connection may go on using this object once stop returns.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == 0; });
}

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
  auto live = std::make_shared<Live>();
  std::size_t index;
  Script script;
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ++serving_;
    index = seen_.size();
    Seen s;
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    s.target = std::string(req.target());
    seen_.push_back(std::move(s));
    live_.push_back(nullptr);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script.hello = ackWithCid("cid-" + std::to_string(index + 1));
    }
    sink = sink_;
  }
  cv_.notify_all();

  struct Done {
    FakeBus& bus;
    int fd = -1;
    ~Done() {
      std::lock_guard lock(bus.mu_);
      if (fd >= 0) bus.handshaking_.erase(fd);
      --bus.serving_;
      bus.cv_.notify_all();
    }
  } done{*this};

  // Our own descriptor for the socket, on an I/O context of this
  // connection; the server's stop shuts the socket down under both.
  tcp::socket mine(live->ioc);
  beast::error_code ec;
  mine.assign(tcp::v4(), ::dup(socket.native_handle()), ec);
  if (ec) return;
  {
    std::lock_guard lock(mu_);
    done.fd = mine.native_handle();
    handshaking_.insert(done.fd);
    if (stopped_) ::shutdown(done.fd, SHUT_RDWR);
  }

  if (script.refuseStatus) {
    http::response<http::string_body> res{static_cast<http::status>(script.refuseStatus), 11};
    res.set(http::field::connection, "close");
    res.body() = "refused\n";
    res.prepare_payload();
    http::write(mine, res, ec);
    std::lock_guard lock(mu_);
    seen_[index].refused = true;
    cv_.notify_all();
    return;
  }

  live->ws.emplace(std::move(mine));
  live->ws->read_message_max(0);
  live->ws->accept(req, ec);
  if (ec) {
    live->hold.reset();
    return;
  }
  {
    std::lock_guard lock(mu_);
    handshaking_.erase(done.fd);
    done.fd = -1;
    seen_[index].open = true;
    live_[index] = live;
    if (stopped_) live->closeAbruptly();
  }
  cv_.notify_all();
  if (script.hello) live->queueWrite(*script.hello, false);

  std::function<void()> readNext;
  readNext = [&] {
    live->ws->async_read(live->buf, [&](beast::error_code rec, std::size_t) {
      if (rec) {
        live->ended = true;
        live->hold.reset();
        return;
      }
      std::string frame = beast::buffers_to_string(live->buf.data());
      live->buf.consume(live->buf.size());
      if (sink) {
        sink(frame);
      } else {
        std::lock_guard lock(mu_);
        seen_[index].frames.push_back(std::move(frame));
      }
      cv_.notify_all();
      if (!live->paused) readNext();
    });
  };
  readNext();
  live->ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(mu_);
    ++seen_[index].pongs;
    cv_.notify_all();
  });
  live->ioc.run();
  {
    std::lock_guard lock(mu_);
    seen_[index].open = false;
    live_[index] = nullptr;
  }
  // Nobody can post to this connection any more: run what was posted before.
  live->closeAbruptly();
  live->ioc.restart();
  live->ioc.run();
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

bool FakeBus::waitFrames(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && seen_[i].frames.size() >= n; });
}

bool FakeBus::waitPongs(std::size_t i, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && seen_[i].pongs >= n; });
}

bool FakeBus::waitClosed(std::size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < seen_.size() && !seen_[i].open && live_[i] == nullptr; });
}

bool FakeBus::send(std::size_t i, const std::string& message, bool binary) {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    l = live_[i];
  }
  net::post(l->ioc, [l, message, binary] { l->queueWrite(message, binary); });
  return true;
}

bool FakeBus::pauseReading(std::size_t i) {
  std::lock_guard lock(mu_);
  if (i >= live_.size() || !live_[i]) return false;
  live_[i]->paused = true;
  return true;
}

bool FakeBus::ping(std::size_t i) {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    l = live_[i];
  }
  net::post(l->ioc, [l] { l->ws->async_ping("are-you-there", [l](beast::error_code) {}); });
  return true;
}

bool FakeBus::close(std::size_t i, bool withCloseFrame) {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lock(mu_);
    if (i >= live_.size() || !live_[i]) return false;
    l = live_[i];
  }
  if (withCloseFrame) {
    net::post(l->ioc, [l] { l->ws->async_close(websocket::close_code::normal, [l](beast::error_code) {}); });
  } else {
    net::post(l->ioc, [l] { l->closeAbruptly(); });
  }
  return true;
}

}  // namespace tl::sim
