#include "sim/ws_peer.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tl::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsPeer::Io {
  net::io_context ioc;
  // Keeps the connection's loop running while reading is paused.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> hold{net::make_work_guard(ioc)};
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  std::deque<std::pair<std::string, bool>> outbox;  // message, binary
  bool writing = false;
  bool ended = false;
  // A close frame was asked for: it goes once the outbox is empty, and
  // nothing is queued after it.
  bool closeAsked = false;
  bool closeSent = false;
  std::atomic<bool> paused{false};
  int closeCode = 0;  // of the client's close frame
};

WsPeer::WsPeer(Options options) : options_(std::move(options)), io_(std::make_unique<Io>()) {}

WsPeer::~WsPeer() = default;

bool WsPeer::adopt(int fd) {
  io_->ws.emplace(io_->ioc);
  beast::error_code ec;
  io_->ws->next_layer().assign(tcp::v4(), ::dup(fd), ec);
  return !ec;
}

int WsPeer::fd() const { return io_->ws->next_layer().native_handle(); }

void WsPeer::refuse(BeastResponse& res) {
  beast::error_code ec;
  http::write(io_->ws->next_layer(), res, ec);
}

bool WsPeer::accept(BeastRequest& req) {
  auto& ws = *io_->ws;
  ws.read_message_max(0);
  if (options_.decorate) ws.set_option(websocket::stream_base::decorator(options_.decorate));
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) {
    io_->hold.reset();
    return false;
  }
  return true;
}

void WsPeer::write(std::string message, bool binary) {
  if (io_->ended || io_->closeAsked) return;
  if (io_->outbox.size() >= options_.maxOutbox) {
    if (options_.onOverflow) options_.onOverflow();
    closeAbruptly();
    return;
  }
  io_->outbox.emplace_back(std::move(message), binary);
  if (!io_->writing) writeNext();
}

void WsPeer::writeNext() {
  if (io_->outbox.empty() || io_->ended) {
    io_->writing = false;
    if (io_->closeAsked && !io_->ended) sendCloseFrame();
    return;
  }
  io_->writing = true;
  io_->ws->binary(io_->outbox.front().second);
  io_->ws->async_write(net::buffer(io_->outbox.front().first), [this](beast::error_code ec, std::size_t) {
    io_->outbox.pop_front();
    if (ec) {
      io_->writing = false;
      return;
    }
    writeNext();
  });
}

// The close frame is written on the socket under the stream, so that the
// stream goes on reading: every message the client sent before its close
// reply is still delivered, as a bus that reads up to the reply does. The
// stream answers the client's close frame (a second one, ignored) and ends.
void WsPeer::sendCloseFrame() {
  if (io_->closeSent) return;
  io_->closeSent = true;
  static const unsigned char kCloseNormal[] = {0x88, 0x02, 0x03, 0xE8};  // FIN, close, code 1000
  net::async_write(io_->ws->next_layer(), net::buffer(kCloseNormal), [](beast::error_code, std::size_t) {});
}

int WsPeer::closeCode() const { return io_->closeCode; }

void WsPeer::closeAbruptly() {
  io_->ended = true;
  io_->hold.reset();
  beast::error_code ec;
  io_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  io_->ws->next_layer().close(ec);
}

void WsPeer::readNext() {
  io_->ws->async_read(io_->buf, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == websocket::error::closed) io_->closeCode = static_cast<int>(io_->ws->reason().code);
      io_->ended = true;
      io_->hold.reset();
      return;
    }
    std::string frame = beast::buffers_to_string(io_->buf.data());
    io_->buf.consume(io_->buf.size());
    onFrame_(std::move(frame));
    if (!io_->ended && !io_->paused) readNext();
  });
}

void WsPeer::run(FrameHandler onFrame, const std::function<void()>& forget) {
  onFrame_ = std::move(onFrame);
  readNext();
  if (options_.onPong) {
    io_->ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) options_.onPong();
    });
  }
  io_->ioc.run();
  forget();
  // Nobody can post to this connection any more: run what was posted before.
  closeAbruptly();
  io_->ioc.restart();
  io_->ioc.run();
}

void WsPeer::send(std::string message, bool binary) {
  net::post(io_->ioc, [self = shared_from_this(), message = std::move(message), binary]() mutable {
    self->write(std::move(message), binary);
  });
}

void WsPeer::send(std::shared_ptr<const std::string> message, bool binary) {
  net::post(io_->ioc, [self = shared_from_this(), message = std::move(message), binary] { self->write(*message, binary); });
}

void WsPeer::ping(std::string payload) {
  net::post(io_->ioc, [self = shared_from_this(), payload = std::move(payload)] {
    self->io_->ws->async_ping(websocket::ping_data(payload.data(), payload.size()), [self](beast::error_code) {});
  });
}

void WsPeer::close(bool withCloseFrame) {
  if (withCloseFrame) {
    net::post(io_->ioc, [self = shared_from_this()] {
      if (self->io_->ended) return;
      self->io_->closeAsked = true;
      if (!self->io_->writing) self->sendCloseFrame();
    });
  } else {
    net::post(io_->ioc, [self = shared_from_this()] { self->closeAbruptly(); });
  }
}

void WsPeer::pauseReading() { io_->paused = true; }

}  // namespace tl::sim
