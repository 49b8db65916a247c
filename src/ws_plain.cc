// ws:// connections.
#include "ws_impl.h"

namespace tl::ws {

namespace {
struct PlainSetup {
  static constexpr bool kTls = false;
  detail::beast::tcp_stream makeNext(detail::net::io_context& ioc) { return detail::beast::tcp_stream(ioc); }
};
}  // namespace

Result<std::unique_ptr<Connection>> dialPlain(const Ctx& ctx, const DialTarget& t) {
  return detail::dialWith<detail::beast::tcp_stream>(ctx, t, PlainSetup{});
}

}  // namespace tl::ws
