/*
 * Gathers many sockets into one epoll set whose own descriptor is the single thing the loop waits
 * on. arm() keeps one wait outstanding; when it completes, serve() collects a batch without
 * blocking, calls the watcher of each entry still current, and the wait is armed again. again()
 * posts an extra pass through the same serve().
 */
#include "http/poller.h"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

namespace tl::http {

Poller::Poller(const Executor& ex) : ex_(ex), descriptor_(ex), readBuffer_(new char[kReadBuffer]) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return;
  boost::system::error_code ec;
  descriptor_.assign(epfd_, ec);  // the descriptor now closes with descriptor_
  if (ec) {
    ::close(epfd_);
    epfd_ = -1;
  }
}

Poller::~Poller() = default;

void Poller::add(int fd, std::uint32_t events, Watcher* w) {
  Entry e{w, events, ++generation_};
  epoll_event ev{};
  ev.events = events;
  // The generation sits above the descriptor: fd 7 added as generation 3 gives 0x0000000300000007,
  // which serve() splits again.
  ev.data.u64 = (static_cast<std::uint64_t>(e.generation) << 32) | static_cast<std::uint32_t>(fd);
  entries_[fd] = e;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  arm();
}

void Poller::change(int fd, std::uint32_t events) {
  auto it = entries_.find(fd);
  if (it == entries_.end() || it->second.events == events) return;
  it->second.events = events;
  epoll_event ev{};
  // The generation stays the same, so events already collected for this entry still reach its
  // watcher.
  ev.events = events;
  ev.data.u64 = (static_cast<std::uint64_t>(it->second.generation) << 32) | static_cast<std::uint32_t>(fd);
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::remove(int fd) {
  if (entries_.erase(fd) > 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::arm() {
  if (armed_ || entries_.empty() || epfd_ < 0) return;
  armed_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [weak = weak_from_this()](const boost::system::error_code& ec) {
                           // The wait holds no ownership: a poller that is gone by now is left
                           // alone.
                           auto self = weak.lock();
                           if (!self) return;
                           self->armed_ = false;
                           if (!ec) self->serve();
                           self->arm();
                         });
}

void Poller::again() {
  if (againPosted_) return;
  againPosted_ = true;
  boost::asio::post(ex_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before serve(), which may need to post the next pass itself when the batch comes
    // back full.
    self->againPosted_ = false;
    self->serve();
  });
}

void Poller::serve() {
  constexpr int kBatch = 128;
  epoll_event events[kBatch];
  int n = ::epoll_wait(epfd_, events, kBatch, 0);
  if (n == kBatch) again();  // more may be ready than one batch holds
  for (int i = 0; i < n; ++i) {
    int fd = static_cast<int>(static_cast<std::uint32_t>(events[i].data.u64));
    auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
    // Looked up afresh for every event, because a watcher called earlier in the batch may add or
    // remove entries.
    auto it = entries_.find(fd);
    // Gone, or a new socket on a reused descriptor, since this batch was read.
    if (it == entries_.end() || it->second.generation != generation) continue;
    it->second.watcher->onReady(events[i].events);
  }
}

}  // namespace tl::http
