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
  tl::Config cfg;
  cfg.tradeloomWsUrl = argv[1];
  cfg.name = "openai";
  tl::asio::io_context loop(1);
  tl::OutboundQueue queue(loop.get_executor());
  tl::BusSession c("openai", nullptr, queue);
  tl::asio::co_spawn(loop, c.reconnectLoop(tl::Context::background(), cfg), tl::asio::detached);
  loop.run();
}
