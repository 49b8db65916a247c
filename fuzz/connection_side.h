// Shared by the fuzz programs that drive the HTTP client's connections
// without a socket: the link's side of a connection, through which the
// server's bytes and its close are handed over, and a pool that counts
// what it hears.
#pragma once

#include "http/connection.h"
#include "http/link.h"

namespace tl::fuzz {

// Link::Owner is a private base of the connections, and a C-style cast is
// the one cast that reaches it from here.
template <class Conn>
http::Link::Owner& linkSide(Conn& c) {
  return (http::Link::Owner&)c;  // NOLINT(cppcoreguidelines-pro-type-cstyle-cast)
}

struct Listener final : http::Connection::Listener {
  void onRoom(http::Connection&) override {}
  void onGone(http::Connection&) override { ++gones; }
  int gones = 0;
};

}  // namespace tl::fuzz
