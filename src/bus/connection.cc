/*
 * Turns dial options into a connection: checks the URL, fills a DialTarget with defaults for port
 * and path, looks up a proxy, then hands over to the TLS or the plain dial. A malformed URL or an
 * unusable proxy fails before that hand-over.
 */
#include "bus/connection.h"

#include "bus/dial_target.h"
#include "http/proxy.h"
#include "http/url.h"

namespace tl::bus::ws {

std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  return http::proxyFor(scheme == "wss" ? "https" : "http", host, port);
}

Task<Result<std::unique_ptr<Connection>>> dial(const Ctx& ctx, const DialOptions& opts) {
  auto u = http::parseUrl(opts.url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty()) {
    co_return fail("malformed ws or wss URL");
  }
  DialTarget t;
  t.tls = u->scheme == "wss";
  t.host = u->host;
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.hostHeader = u->hostPort();
  // An empty path becomes "/", so a URL with only the query a=1 asks for "/?a=1".
  t.target = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty()) t.target += "?" + u->rawQuery;
  t.headers = opts.headers;
  t.timeout = opts.timeout;
  std::string proxy = proxyFor(u->scheme, t.host, t.port);
  if (!proxy.empty()) {
    auto p = http::parseProxy(proxy);
    if (!p) co_return Unexpected(p.error());
    // The bus speaks to a proxy in clear: its CONNECT and credentials never
    // go to one that expects TLS.
    if (p->tls) co_return fail("proxy {}: a proxy over https is not supported for the bus", http::redactPassword(proxy));
    t.proxyCredentials = std::move(p->credentials);
    t.proxyHost = std::move(p->host);
    t.proxyPort = std::move(p->port);
  }
  // Awaited here, not passed on as a task, because t lives in this coroutine and the dial takes it
  // by reference.
  if (t.tls) co_return co_await dialTls(ctx, t);
  co_return co_await dialPlain(ctx, t);
}

}  // namespace tl::bus::ws
