/*
 * Opens a connection in layers on one Link: look up the address, connect TCP, then add TLS to the
 * proxy, a CONNECT and TLS to the peer as the plan asks. Each step works through the layers set up
 * before it, so their order is fixed. The first step to fail ends the dial, except that a failed
 * address gives way to the next one. The context bounds the whole sequence, and its end is
 * reported as a timeout whichever step it interrupts.
 */
#include "http/dial.h"

#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "http/http_client.h"
#include "http/url.h"

namespace tl::http {

namespace {

using tcp = boost::asio::ip::tcp;

// The addresses of host: a literal one as it is, a name looked up off the
// loop.
Task<Result<std::vector<tcp::endpoint>>> lookUp(const Ctx& ctx, const std::string& host, const std::string& port) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // A literal address skips the resolver; a parse error here only means that host is a name.
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10)));
    co_return endpoints;
  }
  tcp::resolver resolver(ex);
  // Cancelling the resolver makes the wait below finish early when the context ends; the caller's
  // stepError then replaces the lookup text with the timeout.
  CtxWatch watch(ctx, ex, [&resolver] { resolver.cancel(); });
  auto [rec, results] = co_await resolver.async_resolve(host, port, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (rec || ctx->done()) co_return fail("dial tcp: lookup {}: {}", host, lowerFirst(rec.message()));
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

// A CONNECT through the proxy the link speaks to, to host:port.
Task<Result<void>> openTunnel(const Ctx& ctx, Link& link, const DialPlan& plan) {
  std::string authority = joinHostPort(plan.host, plan.port);
  std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!plan.proxy->credentials.empty()) connect += "Proxy-Authorization: " + proxyAuthorization(*plan.proxy) + "\r\n";
  connect += "\r\n";
  if (auto w = co_await link.sendAll(ctx, connect); !w) co_return wrapErr("proxy", w.error());
  // The proxy's answer head may take up to 16 << 10 = 16384 bytes.
  auto head = co_await link.readHead(ctx, 16 << 10);
  if (!head) co_return wrapErr("proxy", head.error());
  Response r = parseStatusLine(std::string_view(*head).substr(0, head->find("\r\n")));
  // Only 200 opens the tunnel; other statuses, even 204, fail with the proxy's own reason, or the
  // standard text if it sent none.
  if (r.status != 200) {
    std::string reason = r.statusText.empty() ? std::string(statusText(r.status)) : r.statusText;
    co_return fail("proxy: {} {}", r.status, reason);
  }
  co_return Result<void>{};
}

}  // namespace

std::string proxyAuthorization(const ProxyAddress& proxy) {
  return proxy.credentials.empty() ? std::string() : "Basic " + base64Encode(proxy.credentials);
}

std::string sessionKey(const std::string& host, const std::string& port) { return joinHostPort(host, port); }
// The prefix keeps a proxy's sessions apart from those of a peer at the same host and port.
std::string sessionKey(const ProxyAddress& p) { return "proxy " + joinHostPort(p.host, p.port); }

Task<Result<std::unique_ptr<Link>>> dialLink(const Ctx& ctx, std::shared_ptr<TlsContext>& tls, const DialPlan& plan) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const auto& proxy = plan.proxy;
  // With a proxy, only its name is looked up here; the peer's name goes to it unresolved, in the
  // CONNECT or in the requests.
  const std::string& host = proxy ? proxy->host : plan.host;
  const std::string& port = proxy ? proxy->port : plan.port;
  auto stepError = [&](const Error& e) {
    // The dial's own limit reads as a network timeout.
    if (ctx->done()) return Error(fmt::format("dial tcp {}: i/o timeout", joinHostPort(host, port)));
    return e;
  };

  auto endpoints = co_await lookUp(ctx, host, port);
  if (!endpoints) co_return Unexpected(stepError(endpoints.error()));
  std::unique_ptr<Link> link;
  // Reported as it stands when the lookup gives an empty list.
  Error last("dial tcp: no addresses for " + host);
  for (const auto& ep : *endpoints) {
    // Each address gets a fresh Link, so a failed attempt leaves nothing behind for the next.
    auto candidate = std::make_unique<Link>(ex);
    auto c = co_await candidate->connect(ctx, ep);
    if (c) {
      link = std::move(candidate);
      break;
    }
    if (ctx->done()) co_return Unexpected(stepError(c.error()));
    // An error starting with "socket:" ends the loop and is returned unwrapped; after other errors
    // the next address is tried, and the last failure is the one reported.
    if (c.error().text().starts_with("socket:")) {
      last = c.error();
      break;
    }
    last = c.error().wrap("dial tcp " + joinHostPort(ep.address().to_string(), port));
  }
  if (!link) co_return Unexpected(last);

  // Stored through the caller's reference, so later dials given the same pointer reuse this
  // context and its sessions.
  if (!tls && (plan.tls || (proxy && proxy->tls))) {
    auto made = TlsContext::create();
    if (!made) co_return Unexpected(made.error());
    tls = std::move(*made);
  }
  if (proxy && proxy->tls) {
    // An https proxy: TLS to it first, verified for its own name, HTTP/1.1
    // inside (a CONNECT, or the requests themselves).
    auto ssl = tls->newConnection(proxy->host, sessionKey(*proxy), false);
    if (!ssl) co_return Unexpected(ssl.error());
    if (auto h = co_await link->handshake(ctx, *ssl, tls); !h) co_return Unexpected(stepError(h.error().wrap("proxy")));
  }
  // Plain HTTP without the tunnel flag skips this, even through an https proxy: the link is then
  // returned as connected to the proxy.
  if (proxy && (plan.tls || plan.tunnel)) {
    if (auto t = co_await openTunnel(ctx, *link, plan); !t) co_return Unexpected(stepError(t.error()));
  }
  if (plan.tls) {
    // This handshake runs inside the tunnel if there is one, so behind an https proxy it is TLS
    // within TLS. HTTP/2 is offered only here, never to the proxy.
    auto ssl = tls->newConnection(plan.host, sessionKey(plan.host, plan.port), plan.offerH2);
    if (!ssl) co_return Unexpected(ssl.error());
    if (auto h = co_await link->handshake(ctx, *ssl, tls); !h) co_return Unexpected(stepError(h.error()));
  }
  co_return link;
}

}  // namespace tl::http
