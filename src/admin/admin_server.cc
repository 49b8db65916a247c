/*
 * Serves HTTP on one executor with coroutines. Server::create parses the address and opens, binds
 * and listens; start() then launches the accept loop, which spawns one coroutine per connection to
 * read requests, call the handler for GET and write replies. The coroutines share the Impl through
 * shared_ptr, so it outlives the Server: the destructor sets closed and closes the sockets, the
 * pending operations end with errors, and each coroutine then leaves by itself. The live list and
 * the closed flag have no lock, so everything here must run on the one loop.
 */
#include "admin/admin_server.h"

#include <list>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace tl::admin {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Result<ListenAddress> parseListen(std::string_view text) {
  auto bad = [&] { return fail("admin_listen \"{}\": want HOST:PORT with a numeric host", text); };
  // The last colon splits host from port: "[::1]:9464" gives "[::1]" and "9464", while "::1:80"
  // gives the host "::1", which is refused below for having colons without brackets.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // a v6 address needs its brackets
  }
  // Five digits at most keep value at or below 99999, so the sum below can't overflow before the
  // range check. Port 0 passes and lets the system choose one.
  if (port.empty() || port.size() > 5) return bad();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad();
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(value);
  if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (!host.empty()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad();
    out.host = address.to_string();
  }
  return out;
}

namespace {

std::string showEndpoint(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Request errors answered before the connection closes; other read errors
// (the peer went, the time ran out) close it without a word.
int statusForReadError(const boost::system::error_code& ec) {
  // These two share the HTTP error category tested below, so they must come first or they would be
  // answered 400.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

}  // namespace

struct Server::Impl {
  explicit Impl(const Executor& ex) : ex(ex), acceptor(ex) {}
  Executor ex;
  tcp::acceptor acceptor;
  Handler handler;
  std::string address;
  // The open connections, so that closing the server closes them too.
  std::list<beast::tcp_stream*> live;
  bool closed = false;
};

namespace {

using ImplPtr = std::shared_ptr<Server::Impl>;

// The pointer is taken by value so that the coroutine's frame keeps the Impl alive after the
// Server is gone.
Task<void> serveConnection(ImplPtr impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  auto self = impl->live.insert(impl->live.end(), &stream);
  // Takes the stream out of live on every way out, an exception included. It is declared after
  // stream and so destroyed before it, which means live never holds a dangling pointer.
  struct Leave {
    Server::Impl& impl;
    std::list<beast::tcp_stream*>::iterator self;
    ~Leave() { impl.live.erase(self); }
  } leave{*impl, self};

  // Kept across requests, since a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer(Server::kMaxHeaderBytes);
  for (std::size_t served = 0; served < Server::kMaxRequestsPerConnection && !impl->closed; ++served) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
    // One deadline for the whole request, including the idle wait for the next one on a kept
    // connection.
    stream.expires_after(Server::kReadTimeout);
    auto [readError, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    Reply reply;
    bool keepAlive = false;
    unsigned version = 11;
    if (readError) {
      if (impl->closed) break;
      int status = statusForReadError(readError);
      if (status == 0) break;
      reply = Reply{status, "text/plain; charset=utf-8",
                    status == 431 ? "request header fields too large\n" : "bad request\n"};
    } else {
      const auto& req = parser.get();
      version = req.version();
      // The last allowed request is answered with keep-alive off: at served = 99, 99 + 1 is not
      // below 100, so the client learns that the connection closes.
      keepAlive = req.keep_alive() && served + 1 < Server::kMaxRequestsPerConnection;
      if (req.method() == bhttp::verb::get) {
        reply = impl->handler(std::string_view(req.target().data(), req.target().size()));
      } else {
        reply = Reply{404, "application/json", "{\"error\":\"not found\"}\n"};
      }
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
    res.set(bhttp::field::content_type, reply.contentType);
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::move(reply.body);
    res.keep_alive(keepAlive);
    // Derives Content-Length from the body, so the body must be set before this.
    res.prepare_payload();
    stream.expires_after(Server::kWriteTimeout);
    auto [writeError, written] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeError || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

Task<void> acceptLoop(ImplPtr impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Tested before ec, because closing the acceptor ends the wait with an error that would
    // otherwise be retried forever.
    if (impl->closed) co_return;
    if (ec) {
      // Out of descriptors, for one: wait a little rather than spin.
      asio::steady_timer pause(impl->ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Over the limit the connection is accepted and closed without a reply, rather than left
    // waiting in the backlog.
    if (impl->live.size() >= Server::kMaxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(impl->ex, serveConnection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::create(const Executor& ex, std::string_view listen, Handler handler) {
  auto where = parseListen(listen);
  if (!where) return Unexpected(where.error());
  auto impl = std::make_shared<Impl>(ex);
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  auto address = where->host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(where->host, ec);
  tcp::endpoint endpoint(address, where->port);
  auto failed = [&](const boost::system::error_code& e) {
    return fail("listen {}: {}", listen, e.message());
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  // Read back after the bind, so that a requested port 0 shows as the port really assigned.
  impl->address = showEndpoint(impl->acceptor.local_endpoint(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Set before anything is closed, so the coroutines see it when their operations fail. close()
  // only queues those completions, so no coroutine erases itself from live during the loop below.
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (beast::tcp_stream* s : impl_->live) s->socket().close(ignored);
}

const std::string& Server::address() const { return impl_->address; }

// Call it once: each call would launch another accept loop on the same acceptor.
void Server::start() { asio::co_spawn(impl_->ex, acceptLoop(impl_), asio::detached); }

}  // namespace tl::admin
