// Holds one idle bus connection (for measuring the resident memory of a
// process that does only that): bus_idle_client ws://127.0.0.1:PORT/ws
#include <cstdio>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bus/bus_session.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WS_URL\n", argv[0]);
    return 2;
  }
  tl::asio::io_context loop(1);
  tl::bus::OutboundQueue queue(loop.get_executor());
  tl::bus::BusOptions options;
  options.url = argv[1];
  tl::bus::BusSession c(options, nullptr, queue);
  tl::asio::co_spawn(loop, c.reconnectLoop(tl::Context::background()), tl::asio::detached);
  loop.run();
}
