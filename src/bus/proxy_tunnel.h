// Internal to the WebSocket client: the tunnel through an HTTP proxy (a
// CONNECT request) that a dial opens before the TLS and WebSocket
// handshakes.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "bus/dial_target.h"

namespace tl::bus::ws::detail {

// Asks the proxy that s is connected to for a tunnel to the target's host
// and port, with Basic credentials when the target has some. Fails with
// "proxy: reason" when the request or the answer fails, and "proxy: STATUS
// REASON" for an answer other than 200; once limit has ended it fails too,
// even after a step that succeeded (the caller tells why).
Task<Result<void>> openProxyTunnel(boost::beast::tcp_stream& s, const DialTarget& t, const Ctx& limit);

}  // namespace tl::bus::ws::detail
