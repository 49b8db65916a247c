/*
 * Serves HTTP/1.1 on the loopback address with blocking socket calls, one thread for accepting and
 * one per connection. A connection's thread parses a request, hands it to the upgrade handler or
 * wraps it in an exchange for the ordinary handler, then completes the exchange and asks it
 * whether to read on. The exchange is a small state machine over the same socket: idle, streaming,
 * done. Shutdown comes from another thread, so it sets a flag, shuts sockets down to wake blocked
 * calls, and joins; the accept thread must be gone before the connection list is taken.
 */
#include "sim/http_server.h"

#include "base/ascii.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "sim/http_server_beast.h"

namespace tl::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {


bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) return true;
  }
  return false;
}

// Whether a comma-separated header value lists a token ("close" in "Connection: keep-alive, close").
bool listsToken(std::string_view value, std::string_view token) {
  // For "keep-alive, close" the first comma is at 10, so "keep-alive" is compared first, then "
  // close" with its space trimmed. Without a comma, substr(0, npos) takes the whole rest and the
  // loop ends after it.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFoldAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The head of a response: status line and headers, ended by an empty line.
std::string responseHead(int status, const HeaderList& headers) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) reason = "Unknown";
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  for (const auto& [n, v] : headers) {
    head.append(n).append(": ").append(v).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace

namespace detail {

// Shared by the server's list and the connection's own thread. The thread must be joined before
// the last reference goes, since destroying a joinable std::thread terminates the process.
struct Connection {
  Connection(ServerImpl& s, std::uint64_t i, tcp::socket sock) : server(s), id(i), socket(std::move(sock)) {}

  // Shuts the socket down so that blocked reads and writes return; the
  // connection's thread closes it. Called by stop() from another thread.
  void shutdownNow() {
    std::lock_guard lock(mu);
    // Once closed, the descriptor number may already belong to another socket, so it must not be
    // touched; holding the mutex keeps the close from slipping in between the check and the call.
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  // Closes the socket; on the connection's own thread.
  void closeNow() {
    std::lock_guard lock(mu);
    // A second call does nothing: abort() may have closed the socket before serve() does so at the
    // end.
    if (closed) return;
    closed = true;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  ServerImpl& server;
  const std::uint64_t id;
  tcp::socket socket;
  std::mutex mu;  // orders closeNow against shutdownNow
  bool closed = false;
  // Set as the last step of the thread, so that acceptLoop() can join it without waiting on a
  // handler.
  std::atomic<bool> finished{false};
  std::thread thread;
};

struct ServerImpl {
  explicit ServerImpl(HttpServer::Handler h) : handler(std::move(h)) {}

  void acceptLoop();
  void serve(Connection& c);
  void serveRequests(Connection& c);
  void stop();

  HttpServer::Handler handler;
  // Sockets need a context to be built on, but the server makes blocking calls on them and so
  // never runs it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::optional<Error> error;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0};
  std::thread acceptThread;

  std::mutex mu;  // guards conns and upgrade
  std::list<std::shared_ptr<Connection>> conns;
  UpgradeHandler upgrade;

  std::mutex stopMu;  // one stop at a time; the second waits for the first
  bool stopped = false;
};

ServerImpl& implOf(HttpServer& server) { return *server.impl_; }

void ServerImpl::acceptLoop() {
  for (;;) {
    tcp::socket s(ioc);
    beast::error_code ec;
    acceptor.accept(s, ec);
    // Checked before the error, because stop() wakes accept by making it fail; treating that as an
    // ordinary failure would retry instead of ending the thread.
    if (stopping) {
      s.close(ec);
      return;
    }
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      logf("sim http: accept: {}", ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);  // streamed pieces leave at once
    auto c = std::make_shared<Connection>(*this, ++accepted, std::move(s));
    std::lock_guard lock(mu);
    // Finished threads are reaped here, at the next accept; without this the list would grow by
    // one entry per connection until stop().
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    try {
      // The lambda holds its own reference to the connection, so the object lives as long as the
      // thread uses it.
      c->thread = std::thread([this, c] {
        serve(*c);
        c->finished = true;
      });
    } catch (const std::exception& e) {
      logf("sim http: starting a connection thread: {}", e.what());
      // No thread exists to close this socket, and the connection never enters the list.
      c->closeNow();
      continue;
    }
    conns.push_back(std::move(c));
  }
}

void ServerImpl::serve(Connection& c) {
  try {
    serveRequests(c);
  } catch (const std::exception& e) {
    logf("sim http: connection {}: {}", c.id, e.what());
  }
  // Reached after a normal return and after an exception alike. A handler that throws gets no 500
  // answer: the exception skips finish(), and the client sees the connection close.
  c.closeNow();
}

void ServerImpl::serveRequests(Connection& c) {
  // Lives across requests, because one read may bring in bytes of the next request, which the
  // following round must find here.
  beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    // Beast limits request bodies by default; this lifts the limit so that large uploads reach the
    // handler.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    // The header is read apart from the body, since a client that sent "Expect: 100-continue" may
    // hold the body back until it is answered.
    http::read_header(c.socket, buffer, parser, ec);
    if (ec) {
      // Comparing categories separates parse errors, which earn a 400, from socket errors. A
      // client that closed between requests or in the middle of one is in the same category but is
      // left without an answer.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        static constexpr std::string_view kBad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        net::write(c.socket, net::buffer(kBad.data(), kBad.size()), ec);
      }
      return;
    }
    auto expect = parser.get()[http::field::expect];
    if (equalFoldAscii(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(c.socket, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    http::read(c.socket, buffer, parser, ec);
    if (ec) return;
    BeastRequest req = parser.release();

    if (beast::websocket::is_upgrade(req)) {
      UpgradeHandler up;
      {
        // The handler is copied so that it runs without the lock; a long WebSocket session would
        // otherwise block accepting, stop() and setUpgradeHandler().
        std::lock_guard lock(mu);
        up = upgrade;
      }
      if (up) {
        up(req, c.socket, buffer, c.id);
        return;
      }
    }

    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    r.connectionId = c.id;
    HttpExchange ex(c, std::move(r), req.keep_alive());
    handler(ex);
    // Must come before keepOpen(): completing the response can still fail or mark the connection
    // for closing.
    ex.finish();
    if (!ex.keepOpen()) return;
  }
}

void ServerImpl::stop() {
  // Must not be called from a handler, as it joins the thread that the handler runs on.
  std::lock_guard stopLock(stopMu);
  if (stopped) return;
  stopped = true;
  stopping = true;
  // Not joinable when listening failed and no thread was started.
  if (acceptThread.joinable()) {
    // On Linux, shutting a listening socket down makes a blocked accept return.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptThread.join();
  }
  beast::error_code ec;
  acceptor.close(ec);
  std::list<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    // Nothing adds to the list now that the accept thread has ended. Taking it out lets the joins
    // below run without the lock, which a connection thread may still need to read the upgrade
    // handler.
    all.swap(conns);
  }
  // Every socket is shut down before the first join, so the connections wind down side by side
  // rather than one after the other.
  for (auto& c : all) c->shutdownNow();
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
}

}  // namespace detail

// The view points into this request's headers, so it is valid only while they stay unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- HttpExchange

HttpExchange::HttpExchange(detail::Connection& conn, HttpRequest request, bool keepAlive)
    : conn_(conn), request_(std::move(request)), keepAlive_(keepAlive) {}

bool HttpExchange::sendBytes(std::string_view bytes) {
  // A failed send is final: later sends return false without touching the socket.
  if (gone_) return false;
  beast::error_code ec;
  net::write(conn_.socket, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) gone_ = true;
  return !gone_;
}

void HttpExchange::respond(int status, HeaderList headers, std::string body) {
  // The first answer wins; a call after any other answer is ignored.
  if (phase_ != Phase::Idle) return;
  phase_ = Phase::Done;
  // HTTP gives these statuses no body, so a body passed in is dropped and no length is added.
  bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!noBody && !hasHeader(headers, "Content-Length") && !hasHeader(headers, "Transfer-Encoding")) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, "Connection") && listsToken(v, "close")) closeAfter_ = true;
  }
  // The request does not allow reuse and the handler did not say so itself, so the client is told.
  if (!keepAlive_ && !closeAfter_) {
    headers.emplace_back("Connection", "close");
    closeAfter_ = true;
  }
  std::string out = responseHead(status, headers);
  // A HEAD response keeps the length of the body it leaves out.
  if (!noBody && request_.method != "HEAD") out.append(body);
  sendBytes(out);
}

void HttpExchange::start(int status, HeaderList headers) {
  if (phase_ != Phase::Idle) return;
  phase_ = Phase::Streaming;
  headers.emplace_back("Transfer-Encoding", "chunked");
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, "Connection") && listsToken(v, "close")) closeAfter_ = true;
  }
  if (!keepAlive_ && !closeAfter_) {
    headers.emplace_back("Connection", "close");
    closeAfter_ = true;
  }
  sendBytes(responseHead(status, headers));
}

bool HttpExchange::write(std::string_view piece) {
  if (phase_ != Phase::Streaming) return false;
  // A chunk of size zero is the end marker of the chunked coding, so sending an empty piece would
  // finish the response early.
  if (piece.empty()) return !gone_;
  // The size goes out in hexadecimal: a piece of 26 bytes starts with "1a".
  std::string chunk = fmt::format("{:x}\r\n", piece.size());
  chunk.append(piece).append("\r\n");
  return sendBytes(chunk);
}

void HttpExchange::end() {
  if (phase_ != Phase::Streaming) return;
  phase_ = Phase::Done;
  sendBytes("0\r\n\r\n");
}

// Allowed in any phase, even in the middle of a stream, and repeatedly. Moving to Done turns later
// respond(), write() and end() calls into no-ops and keeps finish() from adding anything.
bool HttpExchange::writeRaw(std::string_view bytes) {
  phase_ = Phase::Done;
  closeAfter_ = true;
  return sendBytes(bytes);
}

void HttpExchange::abort() {
  phase_ = Phase::Done;
  closeAfter_ = true;
  // Makes later sends fail at once instead of writing to the closed socket.
  gone_ = true;
  conn_.closeNow();
}

bool HttpExchange::clientGone() {
  if (gone_ || conn_.isClosed()) return true;
  // A poll with no timeout, so this never waits. A client that has shut down just its sending side
  // counts as gone too.
  pollfd p{conn_.socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves a waiting request's bytes in place for the next read; a result of 0 means the
    // peer closed.
    if (::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
  }
  return false;
}

bool HttpExchange::waitClientGone(std::chrono::milliseconds limit) {
  if (gone_ || conn_.isClosed()) return true;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stopping()) return true;
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning on zero timeouts.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    // Only the peer's close (POLLRDHUP) and errors wake this; more
    // requests from the client do not.
    pollfd p{conn_.socket.native_handle(), POLLRDHUP, 0};
    // Waits in slices of at most a second to check stopping() in between: a limit of 2500 ms takes
    // slices of about 1000, 1000 and 500. An interrupted poll just goes round again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (left == 0) return stopping();
  }
}

bool HttpExchange::stopping() const { return conn_.server.stopping; }

bool HttpExchange::keepOpen() const { return keepAlive_ && !closeAfter_ && !gone_ && !conn_.isClosed(); }

void HttpExchange::finish() {
  if (phase_ == Phase::Idle) {
    respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "handler did not respond\n");
  } else if (phase_ == Phase::Streaming) {
    end();
  }
}

// ---- HttpServer

HttpServer::HttpServer(Handler handler, std::uint16_t port) : impl_(std::make_unique<detail::ServerImpl>(std::move(handler))) {
  auto& s = *impl_;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  auto failed = [&](std::string_view what) {
    // The message is built first, because closing the acceptor overwrites ec.
    s.error = Error(fmt::format("listen on 127.0.0.1:{}: {}: {}", port, what, ec.message()));
    s.acceptor.close(ec);
  };
  if (s.acceptor.open(ep.protocol(), ec); ec) { failed("open"); return; }
  // Lets a restarted server bind a port that still has old connections in TIME_WAIT.
  if (s.acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) { failed("reuse address"); return; }
  if (s.acceptor.bind(ep, ec); ec) { failed("bind"); return; }
  if (s.acceptor.listen(net::socket_base::max_listen_connections, ec); ec) { failed("listen"); return; }
  // Asked back from the socket, since port 0 lets the system choose.
  s.port = s.acceptor.local_endpoint(ec).port();
  if (ec) { failed("local address"); return; }
  try {
    // The reference stays valid because the destructor's stop() joins this thread before the
    // implementation is freed.
    s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  } catch (const std::exception& e) {
    s.error = Error(fmt::format("listen on 127.0.0.1:{}: starting the accept thread: {}", port, e.what()));
    s.acceptor.close(ec);
    s.port = 0;
  }
}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(Handler handler, std::uint16_t port) {
  auto s = std::make_unique<HttpServer>(std::move(handler), port);
  if (s->error()) return Unexpected(*s->error());
  return s;
}

const std::optional<Error>& HttpServer::error() const { return impl_->error; }
std::uint16_t HttpServer::port() const { return impl_->error ? 0 : impl_->port; }
std::string HttpServer::baseUrl() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::uint64_t HttpServer::connectionsAccepted() const { return impl_->accepted; }
void HttpServer::stop() { impl_->stop(); }

void setUpgradeHandler(HttpServer& server, UpgradeHandler handler) {
  auto& s = detail::implOf(server);
  // A change affects upgrade requests that look up the handler afterwards; sessions under way keep
  // their own copy.
  std::lock_guard lock(s.mu);
  s.upgrade = std::move(handler);
}

}  // namespace tl::sim
