// Internal to the WebSocket client: Coalescer, the stream layer under the
// WebSocket stream that gathers every write of a loop pass into one, and
// stops data frames at a close frame. On the loop of its connection only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/loop.h"
#include "bus/masked_frame.h"

namespace tl::bus::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

// The error of a peer that keeps the library answering (pings) and reads
// none of it.
class NotReadingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tl.bus.not_reading"; }
  std::string message(int) const override { return "the peer reads nothing: over 1 MiB unsent"; }
};

inline beast::error_code notReading() {
  static const NotReadingCategory kCategory;
  return beast::error_code(1, kCategory);
}

// The layer under the WebSocket stream that every write goes through: the
// library's own frames (pongs, the close reply) and the service's data
// frames are appended to one buffer, which is written out at the end of the
// loop pass in one system call (or as few as the socket takes). A pass that
// produces many messages thus costs one write, not one per message. Reads
// pass straight through.
//
// Once the library writes a close frame (its reply to the peer's, or its
// own), no data frame goes out any more: those not yet handed to the socket
// are dropped, a write under way stops at the end of the frame it is in, and
// nothing more is appended (closing()). A data frame went out whole only when
// wentOut(its end): the others are the caller's to send again elsewhere.
//
// The library's own frames are bounded: past kMaxControlUnsent of them
// appended since the socket last took everything, every write fails with
// notReading() (the data frames are bounded by the outbound queue).
template <class Next>
class Coalescer {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  static constexpr std::size_t kMaxControlUnsent = 1 << 20;

  template <class Arg>
  explicit Coalescer(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes the whole buffer sequence into the outgoing buffer and completes
  // (from the loop, not in this call) as if it had been written.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = net::buffer_size(b);
          if (written_ == appended_) controlUnsent_ = 0;
          controlUnsent_ += n;
          if (!failed_ && controlUnsent_ > kMaxControlUnsent) {
            failed_ = notReading();
            out_.clear();
          }
          beast::error_code ec = failed_;
          if (ec) n = 0;
          if (!ec) {
            // The library writes whole frames: the first byte tells a close.
            unsigned char first = 0;
            net::buffer_copy(net::buffer(&first, 1), b);
            if (n > 0 && (first & 0x0F) == 0x8) cutData();
            std::size_t at = out_.size();
            out_.resize(at + n);
            net::buffer_copy(net::buffer(out_.data() + at, n), b);
            appended_ += n;
            ends_.push_back(appended_);
            scheduleFlush();
          }
          auto ex = net::get_associated_executor(handler, get_executor());
          net::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  // Appends one masked text frame (a client's frame) holding the message;
  // not once closing().
  void appendTextFrame(std::string_view text) {
    appended_ += appendMaskedTextFrame(out_, text, masks_.next());
    ends_.push_back(appended_);
    scheduleFlush();
  }

  // Bytes appended and bytes the socket has taken since the connection began.
  std::uint64_t appended() const { return appended_; }
  std::uint64_t written() const { return written_; }
  // Whether a close frame was written: no data frame goes out from then on.
  bool closing() const { return closing_; }
  // Whether the frame that ends at this count of appended bytes went out
  // whole (before the close frame, when there is one).
  bool wentOut(std::uint64_t end) const { return end <= written_ && end <= cutAt_; }
  const beast::error_code& failed() const { return failed_; }
  // Woken whenever a write completes (or fails).
  void setFlushListener(Wakeup* w) { flushed_ = w; }

 private:
  // The library is about to write a close frame: what has not gone to the
  // socket is dropped, and a write under way ends with the frame it is in
  // once the socket has taken what it was handed (trimSending).
  void cutData() {
    if (closing_) return;
    closing_ = true;
    out_.clear();
    cutAt_ = writing_ ? written_ - sendingAt_ + sending_.size() : written_;
  }

  // Between two writes of the socket, once closing: the bytes being written
  // end at the first frame end the socket has not passed, so that the
  // frame under way goes out whole and the later ones not at all.
  void trimSending() {
    const std::uint64_t base = written_ - sendingAt_;
    if (base >= cutAt_) return;  // the close frame and after: the library's own
    while (endsHead_ < ends_.size() && ends_[endsHead_] < written_) ++endsHead_;
    std::uint64_t keep = endsHead_ < ends_.size() ? std::min(ends_[endsHead_], cutAt_) : cutAt_;
    if (keep < base + sending_.size()) {
      sending_.resize(keep - base);
      cutAt_ = keep;
    }
  }

  // Forgets the ends of frames the socket has passed.
  void pruneEnds() {
    while (endsHead_ < ends_.size() && ends_[endsHead_] <= written_) ++endsHead_;
    if (endsHead_ == ends_.size()) {
      ends_.clear();
      endsHead_ = 0;
    } else if (endsHead_ > 4096 && endsHead_ * 2 > ends_.size()) {
      ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(endsHead_));
      endsHead_ = 0;
    }
  }

  void scheduleFlush() {
    if (flushScheduled_ || writing_) return;
    flushScheduled_ = true;
    net::post(next_.get_executor(), [this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.lock()) return;
      flushScheduled_ = false;
      flush();
    });
  }

  void flush() {
    if (writing_ || out_.empty()) return;
    if (failed_) {
      out_.clear();
      return;
    }
    writing_ = true;
    sending_.swap(out_);
    out_.clear();
    sendingAt_ = 0;
    writeSome();
  }

  // Hands the rest of sending_ to the socket, counting what each write
  // took, so that a slow reader is seen making progress through a large
  // buffer.
  void writeSome() {
    next_.async_write_some(net::buffer(sending_.data() + sendingAt_, sending_.size() - sendingAt_),
                           [this, alive = std::weak_ptr<int>(alive_)](beast::error_code ec, std::size_t n) {
                             if (!alive.lock()) return;
                             written_ += n;
                             sendingAt_ += n;
                             if (ec && !failed_) failed_ = ec;
                             if (closing_) trimSending();
                             if (!closing_) pruneEnds();
                             if (!failed_ && sendingAt_ < sending_.size()) {
                               if (flushed_) flushed_->wake();
                               return writeSome();
                             }
                             writing_ = false;
                             sending_.clear();
                             if (flushed_) flushed_->wake();
                             if (!failed_ && !out_.empty()) flush();
                           });
  }

  Next next_;
  std::vector<char> out_;      // appended, not yet handed to the socket
  std::vector<char> sending_;  // being written
  std::size_t sendingAt_ = 0;  // how much of it the socket has taken
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  // Where every frame appended ends, from endsHead_ on those the socket has
  // not passed yet.
  std::vector<std::uint64_t> ends_;
  std::size_t endsHead_ = 0;
  bool closing_ = false;
  // Past this count of bytes no data frame goes out (once closing_).
  std::uint64_t cutAt_ = std::numeric_limits<std::uint64_t>::max();
  bool writing_ = false;
  bool flushScheduled_ = false;
  // The library's frames appended since the socket last took everything.
  std::size_t controlUnsent_ = 0;
  beast::error_code failed_;
  Wakeup* flushed_ = nullptr;
  MaskKeys masks_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The WebSocket layer's closing handshake goes to the layer below.
template <class Next>
void teardown(beast::role_type role, Coalescer<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Coalescer<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tl::bus::ws::detail
