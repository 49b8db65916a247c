/*
 * Sends one CONNECT request over a stream already connected to the proxy, reads the head of the
 * answer and turns a status other than 200 into an error, so that on success the same stream leads
 * to the target.
 */
#include "bus/proxy_tunnel.h"

#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/ascii.h"

namespace tl::bus::ws::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string base64(std::string_view in) {
  std::string out(beast::detail::base64::encoded_size(in.size()), '\0');
  // encoded_size counts whole padded groups; encode returns what it wrote, and the string is cut
  // to that.
  out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

}  // namespace

Task<Result<void>> openProxyTunnel(beast::tcp_stream& s, const DialTarget& t, const Ctx& limit) {
  // A colon in the host means an IPv6 literal, bracketed to keep its colons apart from the port's:
  // ::1 and 443 give [::1]:443.
  std::string authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!t.proxyCredentials.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base64(t.proxyCredentials));
  }
  auto [ew, nw] = co_await http::async_write(s, req, net::as_tuple(net::use_awaitable));
  (void)nw;
  if (ew || limit->done()) co_return Unexpected(Error("proxy: " + lowerFirst(ew.message())));
  http::response_parser<http::empty_body> res;
  // Ends the parse with the head: an answer that states no length would otherwise be read until
  // the proxy closes.
  res.skip(true);
  beast::flat_buffer buf;
  auto [er, nr] = co_await http::async_read(s, buf, res, net::as_tuple(net::use_awaitable));
  (void)nr;
  if (er || limit->done()) co_return Unexpected(Error("proxy: " + lowerFirst(er.message())));
  auto status = res.get().result_int();
  if (status != 200) {
    co_return Unexpected(Error(fmt::format("proxy: {} {}", status, std::string(res.get().reason()))));
  }
  co_return Result<void>{};
}

}  // namespace tl::bus::ws::detail
