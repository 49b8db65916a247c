// Holds one idle bus connection (for measuring the resident memory of a
// process that does only that): bus_idle_client ws://127.0.0.1:PORT/ws
#include <cstdio>

#include "conn.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WS_URL\n", argv[0]);
    return 2;
  }
  tl::Config cfg;
  cfg.TradeloomWSURL = argv[1];
  cfg.Name = "openai";
  tl::conn c("openai", nullptr, std::make_shared<tl::OutboundQueue>());
  c.reconnectLoop(tl::Context::background(), cfg);
}
