// ws:// connections.
#include "bus/beast_connection.h"

namespace tl::bus::ws {

namespace {
// With kTls false, dial's TLS branch is discarded at compile time, so this type needs neither
// prepare nor clientRole.
struct PlainSetup {
  static constexpr bool kTls = false;
  detail::beast::tcp_stream makeNext(const Executor& ex) { return detail::beast::tcp_stream(ex); }
};
}  // namespace

Task<Result<std::unique_ptr<Connection>>> dialPlain(const Ctx& ctx, const DialTarget& t) {
  PlainSetup setup;
  co_return co_await detail::dialWith<detail::beast::tcp_stream>(ctx, t, std::move(setup));
}

}  // namespace tl::bus::ws
