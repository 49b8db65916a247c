// An HTTP/2 connection over libnghttp2: streams share it up to the limit
// the peer set in its SETTINGS. The library never does I/O: each read of
// the link goes into the session, and what the session wants to send goes
// to the link once per pass.
//
// Flow control is the backpressure. The connection's window is given back
// as data arrives; a stream's only once its reader has taken the data. A
// reader that holds keeps the rest of its stream in that stream's window
// (kept here, bounded by the window) while the other streams go on.
//
// The peer's GOAWAY ends the streams it never processed as unprocessed
// (they may go again elsewhere); the others go on to their end. RST_STREAM
// fails its stream. A connection silent for a while is pinged; one that
// does not answer is closed.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection.h"
#include "http/link.h"

namespace tl::http {

class H2Connection final : public Connection, Link::Owner, Carrier {
 public:
  // What a stream may hold for a reader that holds, and what the whole
  // connection may have in flight.
  static constexpr std::int32_t kStreamWindow = 256 << 10;
  static constexpr std::int32_t kConnectionWindow = 16 << 20;
  // The largest header block an answer may have.
  static constexpr std::size_t kMaxHeaderList = 64 << 10;
  // Silence after which the peer is pinged, and how long it has to answer.
  static constexpr std::chrono::seconds kPingAfter{30};
  static constexpr std::chrono::seconds kPingTimeout{15};

  H2Connection(std::unique_ptr<Link> link, Listener* listener);
  ~H2Connection() override;

  void start(std::shared_ptr<Exchange> ex) override;
  std::size_t room() const override;
  std::size_t active() const override { return streams_.size(); }
  [[nodiscard]] bool finished() const override { return closed_ || draining_; }
  [[nodiscard]] bool multiplexed() const override { return true; }
  void close() override;

  [[nodiscard]] std::optional<Error> earlyFailure() const override { return earlyFailure_; }

 private:
  struct Stream;
  struct Callbacks;

  void onReceived(std::string_view bytes) override;
  void onClosed(const Error& why) override;
  void onRoom() override;
  void resume(Exchange& ex) override;
  void abandon(Exchange& ex) override;

  void flush();
  // A flush outside a read pass (posted, a timer, the link's room).
  void flushOnItsOwn();
  void flushSoon();
  void fail(const Error& why);
  void deliver(Stream& s);
  void endStream(std::int32_t id, std::uint32_t errorCode);
  // A stream has left: the pool hears of room, or of the connection's end
  // once the last stream of a closed or draining one has gone.
  void streamGone();
  void tellRoom();
  void tellGone();
  void armPing();

  std::unique_ptr<Link> link_;
  Listener* listener_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t open_ = 0;  // of them, those the session still has
  bool settingsSeen_ = false;
  bool draining_ = false;
  bool closed_ = false;
  bool goneTold_ = false;
  bool receiving_ = false;   // inside the session's handling of a read
  bool flushPosted_ = false;
  std::string out_;
  std::optional<Error> earlyFailure_;
  std::string libraryError_;  // the session's own words for the last error
  // Header bytes of the block being received (HEADERS and CONTINUATION).
  std::size_t headerBlock_ = 0;
  // Liveness: when a byte last came, and whether a ping is out.
  Clock::time_point lastByte_ = Clock::now();
  bool pingOut_ = false;
  Clock::time_point pingSent_;
  boost::asio::steady_timer pingTimer_;
};

}  // namespace tl::http
