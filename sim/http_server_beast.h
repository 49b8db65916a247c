// Hooks of the HTTP server that use Beast types; including this header
// costs a Beast compile, so only the code that needs them includes it.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sim/http_server.h"

namespace tl::sim {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over a connection whose request asks for a WebSocket upgrade
// (boost::beast::websocket::is_upgrade). It runs on the connection's thread
// with the parsed request, the socket and the read buffer (bytes the client
// sent after the request, usually none), e.g.
//   boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
//   ws.accept(req);
// and owns the connection until it returns; the server closes the socket
// then. The server's stop shuts the socket down, so blocked reads and
// writes fail and the handler must return. It must not throw.
using UpgradeHandler = std::function<void(BeastRequest& req, boost::asio::ip::tcp::socket& socket,
                                          boost::beast::flat_buffer& buffer, std::uint64_t connectionId)>;

// Sets (or, with an empty handler, clears) the upgrade handler. Without
// one, upgrade requests go to the ordinary handler.
void setUpgradeHandler(HttpServer& server, UpgradeHandler handler);

}  // namespace tl::sim
