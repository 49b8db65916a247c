// The sockets of the HTTP client, watched as one: a level-triggered epoll
// set of their own, which the loop watches as a single descriptor. One
// wake-up of the loop serves every socket that is ready, and a socket's
// interest changes only when its owner's wishes change, not at every event.
//
// Everything here runs on the loop's thread.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/loop.h"

namespace tl::http {

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // Told when its socket is ready (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP...).
  class Watcher {
   public:
    virtual void onReady(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Poller(const Executor& ex);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool ok() const { return epfd_ >= 0; }
  const Executor& executor() const { return ex_; }

  // Watches fd for events (EPOLLIN and/or EPOLLOUT; 0 for none yet) on
  // behalf of w; once removed, w is never told again.
  void add(int fd, std::uint32_t events, Watcher* w);
  void change(int fd, std::uint32_t events);
  void remove(int fd);
  // Asks for another pass over the ready sockets soon, from the loop: for a
  // socket that may hold more than one read took. The loop's own wake-up
  // comes only when something new arrives.
  void again();

  // Room for one read, shared by every socket: what is read is handed on
  // before the next socket is served.
  char* readBuffer() { return readBuffer_.get(); }
  static constexpr std::size_t kReadBuffer = 64 << 10;

 private:
  struct Entry {
    Watcher* watcher;
    std::uint32_t events;
    std::uint32_t generation;
  };

  void arm();
  void serve();

  Executor ex_;
  int epfd_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
  bool armed_ = false;
  bool againPosted_ = false;
  std::uint32_t generation_ = 0;
  std::unordered_map<int, Entry> entries_;
  std::unique_ptr<char[]> readBuffer_;
};

}  // namespace tl::http
