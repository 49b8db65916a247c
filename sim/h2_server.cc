#include "sim/h2_server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "base/ascii.h"
#include "sim/test_cert.h"

namespace tl::sim {

std::optional<std::string_view> H2Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

namespace detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Misbehaviour = H2Server::Misbehaviour;

constexpr std::size_t kWriteChunk = 64 * 1024;  // bytes gathered for one write
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();

// What the misbehaviours send.
constexpr std::string_view kBadPreface = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::size_t kFloodFrames = 100000;
constexpr std::string_view kPingPayload = "h2-flood";  // 8 bytes, as PING wants
constexpr std::size_t kFloodIds = 1000;               // RstFlood: at most this many distinct ids, in turn
constexpr std::size_t kHugeHeaderCount = 100;
constexpr std::size_t kHugeHeaderValueSize = 1024;
constexpr std::size_t kEndlessValueSize = 1000;
constexpr std::chrono::milliseconds kContinuationTick{1};
constexpr std::size_t kLateDataFrames = 3;
constexpr std::string_view kLateData = "late";
// Room for HugeHeaders' block (nghttp2 refuses to send blocks over 64 KiB unless told).
constexpr std::size_t kMaxSendHeaderBlock = 1 << 20;

void appendFrame(std::string& out, std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                 std::string_view payload) {
  const std::size_t n = payload.size();
  const auto id = static_cast<std::uint32_t>(streamId) & 0x7fffffffu;
  const char head[kFrameHeaderSize] = {
      static_cast<char>(n >> 16), static_cast<char>(n >> 8),  static_cast<char>(n),
      static_cast<char>(type),    static_cast<char>(flags),   static_cast<char>(id >> 24),
      static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id),
  };
  out.append(head, kFrameHeaderSize);
  out.append(payload);
}

// An HPACK string literal: its length as an integer with a 7-bit prefix
// (no Huffman coding), then its bytes.
void appendHpackString(std::string& out, std::string_view s) {
  constexpr std::size_t kPrefixMax = 127;
  std::size_t n = s.size();
  if (n < kPrefixMax) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(kPrefixMax));
    n -= kPrefixMax;
    while (n >= 128) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
  }
  out.append(s);
}

// An HPACK "literal header field without indexing, new name": leaves the
// decoder's dynamic table alone, so any number of them decode the same.
std::string hpackLiteral(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  appendHpackString(out, name);
  appendHpackString(out, value);
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Picks "h2" from the client's ALPN list; a client that does not offer it
// gets no ALPN answer (and HTTP/2 all the same).
int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
             void*) {
  for (unsigned int i = 0; i < inLen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outLen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Frames written by hand, outside nghttp2: `opening` once, then `count`
// frames of one kind (their stream ids taken from `ids` in turn), one per
// tick when tick is set, else as fast as the socket takes them. `then` runs
// once they are all out. They only ever go between two of nghttp2's frames.
struct RawFrames {
  std::string opening;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::vector<std::int32_t> ids{0};
  std::string payload;
  std::size_t count = 0;  // kEndless: never done
  std::chrono::milliseconds tick{0};
  // The opening starts a header block that never ends: nghttp2 may send
  // nothing after it.
  bool leavesBlockOpen = false;
  std::function<void()> then;

  std::size_t sent = 0;
  Clock::time_point due{};
};

RawFrames repeated(std::uint8_t type, std::vector<std::int32_t> ids, std::string payload, std::size_t count) {
  RawFrames r;
  r.type = type;
  r.ids = std::move(ids);
  r.payload = std::move(payload);
  r.count = count;
  return r;
}

// Walks the frames a client sends to count the RST_STREAM and GOAWAY frames
// among them, and keeps from nghttp2 the SETTINGS ACKs beyond the first
// when asked to (they acknowledge a flood of SETTINGS the session never
// sent, which it would take for a protocol error).
class InboundScanner {
 public:
  struct Seen {
    std::size_t resets = 0;
    bool goAway = false;
  };

  explicit InboundScanner(bool dropExtraSettingsAcks) : dropAcks_(dropExtraSettingsAcks) {}

  // Appends to pass the bytes nghttp2 is to see.
  void scan(std::string_view in, std::string& pass, Seen& seen) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (magicLeft_ > 0) {
        const std::size_t n = std::min(magicLeft_, in.size() - i);
        pass.append(in.substr(i, n));
        magicLeft_ -= n;
        i += n;
        continue;
      }
      if (payloadLeft_ > 0) {
        const std::size_t n = std::min(payloadLeft_, in.size() - i);
        if (!dropping_) pass.append(in.substr(i, n));
        payloadLeft_ -= n;
        i += n;
        continue;
      }
      const std::size_t n = std::min(kFrameHeaderSize - headHave_, in.size() - i);
      std::memcpy(head_.data() + headHave_, in.data() + i, n);
      headHave_ += n;
      i += n;
      if (headHave_ < kFrameHeaderSize) break;
      headHave_ = 0;
      payloadLeft_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      const std::uint8_t type = head_[3];
      const std::uint8_t flags = head_[4];
      if (type == NGHTTP2_RST_STREAM) ++seen.resets;
      if (type == NGHTTP2_GOAWAY) seen.goAway = true;
      dropping_ = type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) != 0 && dropAcks_ && acks_++ > 0;
      if (!dropping_) pass.append(reinterpret_cast<const char*>(head_.data()), kFrameHeaderSize);
    }
  }

 private:
  bool dropAcks_;
  std::size_t acks_ = 0;
  std::size_t magicLeft_ = NGHTTP2_CLIENT_MAGIC_LEN;
  std::array<std::uint8_t, kFrameHeaderSize> head_{};
  std::size_t headHave_ = 0;
  std::size_t payloadLeft_ = 0;
  bool dropping_ = false;
};

}  // namespace

class H2Connection;

struct H2ServerImpl {
  H2Server::Handler handler;
  H2Server::Options options;
  TestCert id;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::uint16_t port = 0;
  std::thread thread;
  std::future<void> ranOut;  // ready when the thread's io.run() returned

  // Loop thread only.
  std::set<std::shared_ptr<H2Connection>> connections;

  // Shared with the callers' threads.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<H2Request> requests;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::size_t resets = 0;
  std::size_t endedByClient = 0;
  Misbehaviour misbehaviour = Misbehaviour::None;

  H2ServerImpl(H2Server::Handler h, H2Server::Options o);
  ~H2ServerImpl();
  void accept();
  void stop();
  void connectionClosed(const std::shared_ptr<H2Connection>& c);
  void record(const H2Request& r);
  void countResets(std::size_t n);
  void countEndedByClient();
};

// One client connection: the TLS stream, its nghttp2 session and the
// streams being answered. Everything runs on the loop thread; nghttp2's
// callbacks never write, they only queue (writing happens in flush(), from
// I/O handlers, timers and posted work).
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(H2ServerImpl& server, tcp::socket socket, std::uint64_t id, Misbehaviour mode)
      : server_(server),
        stream_(std::move(socket), server.tls),
        id_(id),
        mode_(mode),
        scanner_(mode == Misbehaviour::SettingsFlood),
        tick_(server.io) {}

  ~H2Connection() { nghttp2_session_del(session_); }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  void start() {
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (self->closed_) return;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->begin();
                            });
  }

  // Ends the connection: timers, socket, the server's count. Safe to call more than once.
  void close() {
    if (closed_) return;
    auto self = shared_from_this();
    closed_ = true;
    tick_.cancel();
    for (auto& [sid, s] : streams_) {
      if (s.timer) s.timer->cancel();
    }
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    server_.connectionClosed(self);
  }

  void goAway(std::uint32_t code, std::optional<std::int32_t> last) {
    if (closed_ || !session_ || frozen_) return;
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last.value_or(lastHandled_), code, nullptr, 0) == 0) {
      ++ownGoAways_;
    }
    flush();
  }

 private:
  struct Stream {
    H2Request request;
    H2Reply reply;
    std::size_t piece = 0;   // the piece being sent
    std::size_t offset = 0;  // how much of it is out
    Clock::time_point due{};
    std::unique_ptr<asio::steady_timer> timer;
    bool resetQueued = false;
  };

  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  void begin() {
    if (mode_ == Misbehaviour::BadPreface) {
      frozen_ = true;  // no session: nothing but these bytes ever goes out
      raw_.emplace_back().opening = kBadPreface;
      read();
      flush();
      return;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
    if (mode_ == Misbehaviour::ClosedWindow) nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session_ = nullptr;
      close();
      return;
    }

    const std::int32_t window = mode_ == Misbehaviour::ClosedWindow ? 0 : server_.options.initialWindowSize;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_.options.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // h2Idle_ starts false, so these follow the SETTINGS just submitted.
    if (mode_ == Misbehaviour::SettingsFlood) {
      raw_.push_back(repeated(NGHTTP2_SETTINGS, {0}, "", kFloodFrames));
    } else if (mode_ == Misbehaviour::PingFlood) {
      raw_.push_back(repeated(NGHTTP2_PING, {0}, std::string(kPingPayload), kFloodFrames));
    } else if (mode_ == Misbehaviour::PingFloodUnread) {
      // A small receive buffer, as a peer that reads nothing has: what the
      // client answers backs up on its side soon.
      boost::system::error_code ignored;
      stream_.lowest_layer().set_option(asio::socket_base::receive_buffer_size(64 << 10), ignored);
      raw_.push_back(repeated(NGHTTP2_PING, {0}, std::string(kPingPayload), kEndless));
      flush();
      return;  // never read()
    }
    read();
    flush();
  }

  void read() {
    stream_.async_read_some(asio::buffer(readBuf_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->endedByClient();
                                self->close();
                                return;
                              }
                              self->receive(n);
                              if (self->closed_) return;
                              self->flush();
                              if (!self->fatal_) self->read();
                            });
  }

  void receive(std::size_t n) {
    if (!session_) return;  // BadPreface: what the client says does not matter
    std::string pass;
    InboundScanner::Seen seen;
    scanner_.scan(std::string_view(readBuf_.data(), n), pass, seen);
    if (seen.resets > 0) server_.countResets(seen.resets);
    if (seen.goAway) {
      clientGoAway_ = true;
      endedByClient();
    }
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size());
    if (rv < 0) {
      // The session cannot go on (bad client magic, a flood nghttp2 caught,
      // ...): no more of its output, the connection ends once out_ is written.
      fatal_ = true;
      frozen_ = true;
    }
  }

  void endedByClient() {
    if (ended_) return;
    ended_ = true;
    server_.countEndedByClient();
  }

  // Writes what is due, as the socket takes it; one write at a time.
  void flush() {
    if (closed_ || writing_) return;
    fill();
    if (out_.empty()) {
      if (fatal_ || (clientGoAway_ && session_ && !nghttp2_session_want_read(session_) &&
                     !nghttp2_session_want_write(session_))) {
        close();
      }
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) {
                          self->endedByClient();
                          self->close();
                          return;
                        }
                        self->out_.clear();
                        self->flush();
                      });
  }

  // Gathers up to kWriteChunk bytes into out_: nghttp2's frames, and the
  // raw frames, which go first whenever nghttp2's output is between frames.
  void fill() {
    while (out_.size() < kWriteChunk && !fatal_) {
      if ((h2Idle_ || frozen_) && !raw_.empty()) {
        if (!stepRaw()) break;
        continue;
      }
      if (frozen_) break;
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal_ = true;
        break;
      }
      if (n == 0) {
        h2Idle_ = true;
        if (raw_.empty()) break;
        continue;
      }
      h2Idle_ = false;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // One step of the first raw frames; false when they wait for their tick.
  bool stepRaw() {
    RawFrames& r = raw_.front();
    if (!r.opening.empty()) {
      out_ += r.opening;
      r.opening.clear();
      if (r.leavesBlockOpen) frozen_ = true;
      return true;
    }
    if (r.sent == r.count) {
      auto then = std::move(r.then);
      raw_.pop_front();
      if (then) then();
      return true;
    }
    if (r.tick.count() > 0) {
      const auto now = Clock::now();
      if (now < r.due) {
        wakeForTick(r.due);
        return false;
      }
      r.due = now + r.tick;
    }
    appendFrame(out_, r.type, r.flags, r.ids[r.sent % r.ids.size()], r.payload);
    ++r.sent;
    return true;
  }

  void wakeForTick(Clock::time_point due) {
    if (tickArmed_) return;
    tickArmed_ = true;
    tick_.expires_at(due);
    tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->tickArmed_ = false;
      if (ec || self->closed_) return;
      self->flush();
    });
  }

  // The request on this stream is complete: record it, ask the handler,
  // queue the answer.
  void answer(std::int32_t sid) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    s.request.connection = id_;
    s.request.streamId = sid;
    lastHandled_ = std::max(lastHandled_, sid);
    server_.record(s.request);
    try {
      s.reply = server_.handler(s.request);
    } catch (...) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, sid, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (mode_ == Misbehaviour::EndlessContinuation) {
      startEndlessHeaders(sid);
      return;
    }
    if (s.reply.refuse) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, sid, NGHTTP2_REFUSED_STREAM);
      return;
    }
    if (s.reply.unanswered) return;
    if (mode_ == Misbehaviour::RstFlood) {
      queueRstFlood(sid);
      return;
    }
    submitReply(sid);
  }

  void submitReply(std::int32_t sid) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    const H2Reply& r = it->second.reply;
    const std::string status = std::to_string(r.status);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(r.headers.size() + kHugeHeaderCount);
    for (const auto& [n, v] : r.headers) fields.emplace_back(lowerAscii(n), v);
    if (mode_ == Misbehaviour::HugeHeaders) {
      // 'Z' takes 8 bits in HPACK's Huffman code, so the values do not shrink on the wire.
      for (std::size_t i = 0; i < kHugeHeaderCount; ++i) {
        fields.emplace_back(fmt::format("x-huge-{:03}", i), std::string(kHugeHeaderValueSize, 'Z'));
      }
    }
    const std::string statusName = ":status";
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    nva.push_back(makeNv(statusName, status));
    for (const auto& [n, v] : fields) nva.push_back(makeNv(n, v));
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    const bool hasData = !r.pieces.empty() || r.ending != H2Reply::Ending::End;
    nghttp2_submit_response(session_, sid, nva.data(), nva.size(), hasData ? &provider : nullptr);
  }

  // RstFlood: kFloodFrames RST_STREAM(CANCEL) frames before the answer.
  // Their ids are this connection's closed streams below sid (up to
  // kFloodIds of them, in turn); when there are none, as on a connection's
  // first stream, the even ids 2, 4, ... (never opened: this server never pushes).
  void queueRstFlood(std::int32_t sid) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 1; i < sid && ids.size() < kFloodIds; i += 2) {
      if (!streams_.contains(i)) ids.push_back(i);
    }
    if (ids.empty()) {
      for (std::size_t i = 1; i <= kFloodIds; ++i) ids.push_back(static_cast<std::int32_t>(2 * i));
    }
    std::string code(4, '\0');
    code[3] = static_cast<char>(NGHTTP2_CANCEL);
    RawFrames r = repeated(NGHTTP2_RST_STREAM, std::move(ids), std::move(code), kFloodFrames);
    r.then = [this, sid] { submitReply(sid); };
    raw_.push_back(std::move(r));
  }

  // EndlessContinuation: HEADERS (":status: 200", no END_HEADERS) on the
  // first stream answered, then a CONTINUATION frame every kContinuationTick
  // with one more header, never END_HEADERS. Later requests get nothing.
  void startEndlessHeaders(std::int32_t sid) {
    if (endlessStarted_) return;
    endlessStarted_ = true;
    RawFrames r = repeated(NGHTTP2_CONTINUATION, {sid}, hpackLiteral("x-endless", std::string(kEndlessValueSize, 'Z')),
                           kEndless);
    r.tick = kContinuationTick;
    r.leavesBlockOpen = true;
    appendFrame(r.opening, NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, sid, "\x88");  // indexed ":status: 200"
    raw_.push_back(std::move(r));
  }

  void wakeStreamAt(std::int32_t sid, Stream& s) {
    if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(server_.io);
    s.timer->expires_at(s.due);
    s.timer->async_wait([self = shared_from_this(), sid](const boost::system::error_code& ec) {
      if (ec || self->closed_ || !self->streams_.contains(sid)) return;
      nghttp2_session_resume_data(self->session_, sid);
      self->flush();
    });
  }

  void queueReset(std::int32_t sid, Stream& s) {
    if (s.resetQueued) return;
    s.resetQueued = true;
    asio::post(server_.io, [self = shared_from_this(), sid] {
      auto it = self->streams_.find(sid);
      if (self->closed_ || it == self->streams_.end()) return;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, sid, it->second.reply.resetCode);
      self->flush();
    });
  }

  // ---- nghttp2's callbacks

  static ssize_t readBody(nghttp2_session*, std::int32_t sid, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* dataFlags, nghttp2_data_source*, void* user) {
    H2Connection& c = of(user);
    auto it = c.streams_.find(sid);
    if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    const H2Reply& r = s.reply;
    const auto now = Clock::now();
    while (s.piece < r.pieces.size()) {
      if (now < s.due) {
        c.wakeStreamAt(sid, s);
        return NGHTTP2_ERR_DEFERRED;
      }
      const std::string& p = r.pieces[s.piece];
      const std::size_t n = std::min(length, p.size() - s.offset);
      std::memcpy(buf, p.data() + s.offset, n);
      s.offset += n;
      if (s.offset == p.size()) {
        ++s.piece;
        s.offset = 0;
        s.due = now + r.spacing;
      }
      if (s.piece == r.pieces.size() && r.ending == H2Reply::Ending::End) *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
      if (n > 0) return static_cast<ssize_t>(n);
    }
    switch (r.ending) {
      case H2Reply::Ending::End:
        *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      case H2Reply::Ending::Reset:
        c.queueReset(sid, s);
        return NGHTTP2_ERR_DEFERRED;
      case H2Reply::Ending::Hold:
        break;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user).streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
    H2Connection& c = of(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Request& r = it->second.request;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.path = v;
    } else if (n == ":authority") {
      r.authority = v;
    } else if (n == ":scheme") {
      r.scheme = v;
    } else if (!n.starts_with(':')) {
      r.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t sid, const std::uint8_t* data, std::size_t len,
                         void* user) {
    H2Connection& c = of(user);
    auto it = c.streams_.find(sid);
    if (it != c.streams_.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    const bool request = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) of(user).answer(frame->hd.stream_id);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection& c = of(user);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        // One nghttp2 sends of its own ends the session (a protocol error).
        if (c.ownGoAways_ > 0) {
          --c.ownGoAways_;
        } else {
          c.fatal_ = true;
        }
        break;
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
        // DataOnClosedStream: kLateDataFrames DATA frames ("late", no flags)
        // on the stream just ended.
        if (c.mode_ == Misbehaviour::DataOnClosedStream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          c.raw_.push_back(repeated(NGHTTP2_DATA, {frame->hd.stream_id}, std::string(kLateData), kLateDataFrames));
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t sid, std::uint32_t, void* user) {
    of(user).streams_.erase(sid);
    return 0;
  }

  H2ServerImpl& server_;
  ssl::stream<tcp::socket> stream_;
  const std::uint64_t id_;
  const Misbehaviour mode_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  InboundScanner scanner_;
  std::array<char, kReadChunk> readBuf_{};
  std::string out_;  // the bytes of the write in progress, or being gathered
  std::deque<RawFrames> raw_;
  asio::steady_timer tick_;
  std::int32_t lastHandled_ = 0;
  int ownGoAways_ = 0;
  bool writing_ = false;
  bool tickArmed_ = false;
  bool closed_ = false;
  bool fatal_ = false;         // the connection ends once out_ is written
  bool h2Idle_ = false;        // nghttp2's last mem_send gave nothing: its output is between frames
  bool frozen_ = false;        // nghttp2 may send nothing more
  bool clientGoAway_ = false;
  bool ended_ = false;  // counted as ended by the client
  bool endlessStarted_ = false;
};

H2ServerImpl::H2ServerImpl(H2Server::Handler h, H2Server::Options o) : handler(std::move(h)), options(o) {
  if (!id.ok()) return;
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_use_certificate(ctx, id.cert());
  SSL_CTX_use_PrivateKey(ctx, id.key());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);

  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) return;
  port = acceptor.local_endpoint().port();
  accept();
  std::promise<void> ran;
  ranOut = ran.get_future();
  thread = std::thread([this, ran = std::move(ran)]() mutable {
    io.run();
    ran.set_value();
  });
}

H2ServerImpl::~H2ServerImpl() {
  stop();
  connections.clear();
}

void H2ServerImpl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly, the server stays up.
      acceptRetry.expires_after(std::chrono::milliseconds(10));
      acceptRetry.async_wait([this](const boost::system::error_code& wec) {
        if (!wec && acceptor.is_open()) accept();
      });
      return;
    }
    std::uint64_t cid = 0;
    Misbehaviour mode = Misbehaviour::None;
    {
      std::lock_guard lock(mu);
      cid = ++accepted;
      ++open;
      mode = misbehaviour;
    }
    changed.notify_all();
    auto c = std::make_shared<H2Connection>(*this, std::move(socket), cid, mode);
    connections.insert(c);
    c->start();
    accept();
  });
}

// Closes the listener and every connection, then lets the thread's loop
// run out (it is stopped outright if something keeps it busy).
void H2ServerImpl::stop() {
  if (!thread.joinable()) return;
  asio::post(io, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    const auto all = connections;
    for (const auto& c : all) c->close();
  });
  if (ranOut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
  thread.join();
}

void H2ServerImpl::connectionClosed(const std::shared_ptr<H2Connection>& c) {
  connections.erase(c);
  {
    std::lock_guard lock(mu);
    --open;
  }
  changed.notify_all();
}

void H2ServerImpl::record(const H2Request& r) {
  {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  changed.notify_all();
}

void H2ServerImpl::countResets(std::size_t n) {
  {
    std::lock_guard lock(mu);
    resets += n;
  }
  changed.notify_all();
}

void H2ServerImpl::countEndedByClient() {
  {
    std::lock_guard lock(mu);
    ++endedByClient;
  }
  changed.notify_all();
}

}  // namespace detail

H2Server::H2Server(Handler handler, Options options)
    : impl_(std::make_unique<detail::H2ServerImpl>(std::move(handler), options)) {}

H2Server::~H2Server() = default;

std::uint16_t H2Server::port() const { return impl_->port; }

std::string H2Server::baseUrl() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }

const std::string& H2Server::caFile() const { return impl_->id.caFile(); }

std::size_t H2Server::connectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t H2Server::connectionsOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::vector<H2Request> H2Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool H2Server::waitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

std::size_t H2Server::streamsResetByClient() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resets;
}

std::size_t H2Server::connectionsEndedByClient() const {
  std::lock_guard lock(impl_->mu);
  return impl_->endedByClient;
}

bool H2Server::waitConnectionsOpen(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == n; });
}

void H2Server::goAway(std::uint32_t errorCode, std::optional<std::int32_t> lastStreamId) {
  detail::H2ServerImpl& s = *impl_;
  if (!s.thread.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto queued = done->get_future();
  boost::asio::post(s.io, [&s, errorCode, lastStreamId, done] {
    const auto all = s.connections;
    for (const auto& c : all) c->goAway(errorCode, lastStreamId);
    done->set_value();
  });
  // From the handler (the loop thread) the GOAWAYs go once it returns.
  if (s.io.get_executor().running_in_this_thread()) return;
  queued.wait_for(std::chrono::seconds(10));
}

void H2Server::misbehave(Misbehaviour m) {
  std::lock_guard lock(impl_->mu);
  impl_->misbehaviour = m;
}

}  // namespace tl::sim
