// The one dial of every connection the service makes (HTTP and the bus's
// WebSocket): the name looked up off the loop, the proxy from the
// environment's rules (TLS to an https proxy, a CONNECT tunnel through it),
// then TLS to the peer, verified, with the session kept per peer.
//
// Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/link.h"
#include "http/proxy.h"
#include "http/tls.h"

namespace tl::http {

// What a dial reaches, and how.
struct DialPlan {
  std::string host;  // the peer: a name or an address (IPv6 without brackets)
  std::string port;
  std::optional<ProxyAddress> proxy;  // between, when there is one
  bool tls = false;                   // TLS to the peer
  // Through the proxy by CONNECT even without TLS to the peer (a WebSocket);
  // otherwise only TLS to the peer tunnels, and plain HTTP goes to the
  // proxy in absolute form.
  bool tunnel = false;
  bool offerH2 = false;  // ALPN offers "h2" beside "http/1.1"
};

// Dials on the running task's loop, within the context. tls is the
// context whose sessions the TLS layers resume; made here on first need.
// Fails with "dial tcp: lookup HOST: <reason>", "dial tcp ADDRESS:PORT:
// connect: <reason>", "dial tcp HOST:PORT: i/o timeout" (the context's
// end), "proxy: <reason>" or "proxy: STATUS REASON" (a refused CONNECT),
// or "tls: <reason>".
[[nodiscard]] Task<Result<std::unique_ptr<Link>>> dialLink(const Ctx& ctx, std::shared_ptr<TlsContext>& tls,
                                                           const DialPlan& plan);

// The Proxy-Authorization value for a proxy's credentials; empty for none.
std::string proxyAuthorization(const ProxyAddress& proxy);

// What the TLS sessions of a peer and of an https proxy are kept under.
std::string sessionKey(const std::string& host, const std::string& port);
std::string sessionKey(const ProxyAddress& proxy);

}  // namespace tl::http
