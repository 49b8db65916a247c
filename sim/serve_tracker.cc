#include "sim/serve_tracker.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include "sim/ws_peer.h"

namespace tl::sim {

ServeTracker::ServeTracker(std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {}

bool ServeTracker::enter() {
  if (stopped_) return false;
  ++serving_;
  return true;
}

void ServeTracker::stopAll() {
  std::vector<std::shared_ptr<WsPeer>> live;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    live.assign(live_.begin(), live_.end());
    for (int fd : handshaking_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& peer : live) peer->close(false);
  // No connection may go on using the bus once stop returns.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == 0; });
}

ServeTracker::Serving::Serving(ServeTracker& tracker, std::function<void()> atEnd)
    : tracker_(tracker), atEnd_(std::move(atEnd)) {}

ServeTracker::Serving::~Serving() {
  std::lock_guard lock(tracker_.mu_);
  if (fd_ >= 0) tracker_.handshaking_.erase(fd_);
  if (peer_) tracker_.live_.erase(peer_);
  if (atEnd_) atEnd_();
  --tracker_.serving_;
  // Under the lock: once stopAll sees no serve call, the bus (and this
  // condition variable) may go at once.
  tracker_.cv_.notify_all();
}

void ServeTracker::Serving::handshaking(int fd) {
  fd_ = fd;
  tracker_.handshaking_.insert(fd);
  if (tracker_.stopped_) ::shutdown(fd, SHUT_RDWR);
}

void ServeTracker::Serving::live(const std::shared_ptr<WsPeer>& peer) {
  tracker_.handshaking_.erase(fd_);
  fd_ = -1;
  peer_ = peer;
  tracker_.live_.insert(peer);
  if (tracker_.stopped_) peer->closeAbruptly();
}

void ServeTracker::Serving::gone() {
  if (peer_) tracker_.live_.erase(peer_);
  peer_ = nullptr;
}

}  // namespace tl::sim
