#include "sim/load_relay.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "sim/load_ws.h"

namespace tl::load {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kDeltaHead =
    R"({"cmd":"pub","body":{"id":"relay","type":"changes","version":"1.1","ts":0,"source":"openai",)"
    R"("topic":"changes.service.openai.)";
constexpr std::string_view kDeltaMid = R"(","payload":{"data":{"type":"text_delta","text":")";
constexpr std::string_view kDeltaTail = R"("}}}})";
constexpr std::string_view kEndMid = R"(","payload":{"data":{"type":"end"}}}})";
}  // namespace

// One model call: the request, then the chunked event stream.
struct RelayCall {
  explicit RelayCall(net::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  std::string thread;
  std::string request;
  std::vector<char> in = std::vector<char>(16 * 1024);
  std::string head;  // the response head, until its blank line
  std::string sse;   // event-stream bytes not yet a whole event
  enum class State { Head, Size, Data, DataEnd, Done } state = State::Head;
  std::size_t chunk = 0;   // size being read, then bytes left in the chunk
  bool sizeEnded = false;  // past the digits of a size line
  int crlf = 0;
};

struct Relay::Impl {
  Impl(net::io_context& io, const Options& o, std::uint16_t bp, std::uint16_t mp)
      : ioc(io), opt(o), busPort(bp), modelPort(mp), bus(io) {}

  net::io_context& ioc;
  const Options& opt;
  std::uint16_t busPort, modelPort;
  tcp::socket bus;
  ws::Reader busIn{64 * 1024};
  bool upgraded = false;
  bool subscribed = false;
  std::string out, inflight;  // frames to the bus
  bool writing = false;
  std::string payload;  // one frame's payload, reused
  std::vector<std::unique_ptr<RelayCall>> calls;
  RelayStats st;

  void start() {
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), busPort);
    bus.async_connect(ep, [this](boost::system::error_code ec) {
      if (ec) return;
      bus.set_option(tcp::no_delay(true), ec);
      out = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "X-Service-Name: openai\r\n\r\n";
      writeBus();
      readBus();
    });
  }

  void writeBus() {
    if (writing || out.empty()) return;
    writing = true;
    inflight.swap(out);
    out.clear();
    net::async_write(bus, net::buffer(inflight), [this](boost::system::error_code ec, std::size_t) {
      writing = false;
      inflight.clear();
      if (!ec) writeBus();
    });
  }

  void readBus() {
    auto [p, n] = busIn.prepare();
    bus.async_read_some(net::buffer(p, n), [this](boost::system::error_code ec, std::size_t got) {
      if (ec) return;
      busIn.commit(got);
      if (!upgraded) {
        const auto pending = busIn.pending();
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string_view::npos) return readBus();
        if (!pending.starts_with("HTTP/1.1 101")) return;
        busIn.consume(end + 4);
        upgraded = true;
      }
      busIn.drain([this](std::uint8_t op, std::string_view pl) {
        if (op == ws::Text) onBusMessage(pl);
      });
      readBus();
    });
  }

  void onBusMessage(std::string_view m) {
    if (!subscribed) {
      subscribed = true;  // the first message is the handshake's ack
      ws::appendFrame(out, ws::Text, R"({"cmd":"sub","topic":"agent.openai.>"})", true);
      writeBus();
      return;
    }
    static constexpr std::string_view kTopic = "\"topic\":\"agent.openai.";
    const auto p = m.find(kTopic);
    if (p == std::string_view::npos || m.find("\"type\":\"agent.request\"") == std::string_view::npos) return;
    const auto b = p + kTopic.size();
    const auto e = m.find('"', b);
    if (e == std::string_view::npos) return;
    startCall(std::string(m.substr(b, e - b)));
  }

  void startCall(std::string thread) {
    calls.push_back(std::make_unique<RelayCall>(ioc));
    RelayCall* c = calls.back().get();
    c->thread = std::move(thread);
    const int turn = threadIndex(c->thread);
    std::string body = R"({"model":"load","stream":true,"messages":[{"role":"user","content":")";
    body += kTurnText;
    body += std::to_string(turn);
    body += R"("}]})";
    c->request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Accept: text/event-stream\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), modelPort);
    c->sock.async_connect(ep, [this, c](boost::system::error_code ec) {
      if (ec) return fail(c);
      c->sock.set_option(tcp::no_delay(true), ec);
      net::async_write(c->sock, net::buffer(c->request), [this, c](boost::system::error_code wec, std::size_t) {
        if (wec) return fail(c);
        readModel(c);
      });
    });
  }

  void fail(RelayCall* c) {
    ++st.failures;
    boost::system::error_code ec;
    c->sock.close(ec);
  }

  void readModel(RelayCall* c) {
    c->sock.async_read_some(net::buffer(c->in), [this, c](boost::system::error_code ec, std::size_t got) {
      if (ec) return fail(c);
      if (!onModelBytes(c, c->in.data(), got)) return;
      readModel(c);
    });
  }

  // False once the stream has ended (or failed).
  bool onModelBytes(RelayCall* c, const char* p, std::size_t n) {
    if (c->state == RelayCall::State::Head) {
      c->head.append(p, n);
      const auto end = c->head.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (!c->head.starts_with("HTTP/1.1 200")) {
        fail(c);
        return false;
      }
      c->state = RelayCall::State::Size;
      std::string rest = c->head.substr(end + 4);
      c->head.clear();
      return rest.empty() || onModelBytes(c, rest.data(), rest.size());
    }
    while (n > 0) {
      switch (c->state) {
        case RelayCall::State::Size: {
          const char ch = *p++;
          --n;
          if (ch == '\n') {
            if (c->chunk == 0) {
              c->state = RelayCall::State::Done;
              break;
            }
            c->state = RelayCall::State::Data;
            c->sizeEnded = false;
          } else if (!c->sizeEnded) {
            int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (v < 0) {
              c->sizeEnded = true;
            } else {
              c->chunk = c->chunk * 16 + static_cast<std::size_t>(v);
            }
          }
          break;
        }
        case RelayCall::State::Data: {
          const std::size_t k = std::min(n, c->chunk);
          c->sse.append(p, k);
          p += k;
          n -= k;
          c->chunk -= k;
          if (c->chunk == 0) {
            c->state = RelayCall::State::DataEnd;
            c->crlf = 2;
          }
          break;
        }
        case RelayCall::State::DataEnd:
          ++p;
          --n;
          if (--c->crlf == 0) c->state = RelayCall::State::Size;
          break;
        default:
          n = 0;
          break;
      }
      if (c->state == RelayCall::State::Done) break;
    }
    std::size_t pos = 0;
    for (auto e = c->sse.find("\n\n"); e != std::string::npos; e = c->sse.find("\n\n", pos)) {
      onEvent(c, std::string_view(c->sse).substr(pos, e - pos));
      pos = e + 2;
    }
    c->sse.erase(0, pos);
    writeBus();
    if (c->state == RelayCall::State::Done) {
      ++st.turns;
      payload.assign(kDeltaHead);
      payload += c->thread;
      payload += kEndMid;
      ws::appendFrame(out, ws::Text, payload, true);
      writeBus();
      boost::system::error_code ec;
      c->sock.close(ec);
      return false;
    }
    return true;
  }

  void onEvent(RelayCall* c, std::string_view ev) {
    static constexpr std::string_view kContent = "\"content\":\"";
    const auto p = ev.find(kContent);
    if (p == std::string_view::npos) return;
    const auto b = p + kContent.size();
    const auto e = ev.find('"', b);
    if (e == std::string_view::npos) return;
    ++st.fragments;
    payload.assign(kDeltaHead);
    payload += c->thread;
    payload += kDeltaMid;
    payload += ev.substr(b, e - b);
    payload += kDeltaTail;
    ws::appendFrame(out, ws::Text, payload, true);
  }
};

Relay::Relay(net::io_context& ioc, const Options& opt, std::uint16_t busPort, std::uint16_t modelPort)
    : impl_(std::make_unique<Impl>(ioc, opt, busPort, modelPort)) {}

Relay::~Relay() = default;

void Relay::start() {
  net::post(impl_->ioc, [this] { impl_->start(); });
}

RelayStats Relay::stats() const { return impl_->st; }

}  // namespace tl::load
