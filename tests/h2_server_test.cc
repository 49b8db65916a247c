// The HTTP/2 test server against a small nghttp2 client over TLS on
// loopback: streamed replies, the ways a stream ends, GOAWAY, and the frames
// each misbehaviour puts on the wire.
#include "sim/h2_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace tl {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using sim::H2Reply;
using sim::H2Request;
using sim::H2Server;
using sim::HeaderList;
using Misbehaviour = H2Server::Misbehaviour;
using Clock = std::chrono::steady_clock;

// Every wait in these tests is bounded by this.
constexpr auto kBound = std::chrono::milliseconds(10s);
// How many frames each flood test expects before an answer. The tests compare for equality, so
// this must match the number the server sends.
constexpr std::size_t kFlood = 100000;

// A frame as it came off the wire, with its nine-byte header split into fields and the payload
// left undecoded.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  std::string payload;
};

// Reads four bytes, high byte first. The cast matters where char is signed: a byte such as 0xff
// would otherwise widen to a negative number and set all the higher bits. The caller sees to it
// that at + 4 lies within s.
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// A frame in a few words, to compare sequences: "HEADERS", "DATA one ES", "RST_STREAM 8".
std::string describe(const Frame& f) {
  std::string s;
  switch (f.type) {
    case NGHTTP2_DATA: s = "DATA " + f.payload; break;
    case NGHTTP2_HEADERS: s = "HEADERS"; break;
    case NGHTTP2_RST_STREAM: s = fmt::format("RST_STREAM {}", be32(f.payload, 0)); break;
    case NGHTTP2_CONTINUATION: s = "CONTINUATION"; break;
    default: s = fmt::format("type {}", f.type); break;
  }
  // The bit that means END_STREAM on DATA and HEADERS means ACK on SETTINGS and PING, so it is
  // read only for the first two.
  const bool endable = f.type == NGHTTP2_DATA || f.type == NGHTTP2_HEADERS;
  if (endable && (f.flags & NGHTTP2_FLAG_END_STREAM) != 0) s += " ES";
  return s;
}

std::vector<std::string> describeAll(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(describe(f));
  return out;
}

// A SETTINGS payload is a run of six-byte entries, a 16-bit id and a 32-bit value: 00 03 00 00 00
// 07 gives m[3] = 7. If an id comes twice the later value stays, and a tail shorter than six bytes
// is ignored.
std::map<std::uint16_t, std::uint32_t> settingsOf(const Frame& f) {
  std::map<std::uint16_t, std::uint32_t> m;
  for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
    const auto key = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[i]) << 8) |
                                                static_cast<std::uint8_t>(f.payload[i + 1]));
    m[key] = be32(f.payload, i + 2);
  }
  return m;
}

// Builds a frame by hand, for what an nghttp2 session would not send: 24 bits of length, type,
// flags, 32 bits of stream id, then the payload. DATA "5" with END_STREAM on stream 5 is 00 00 01
// 00 01 00 00 00 05 and the byte '5'.
std::string frameBytes(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(id >> 24),
                     static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
  return out + std::string(payload);
}

// What the nghttp2 callbacks gathered about one stream. They run only in Session mode; in Raw mode
// this stays empty and tests look at the logged frames instead.
struct ClientStream {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool ended = false;  // END_STREAM received
};

// One TLS connection to the server, driven on the test's thread: each wait
// runs the client's own io_context for a bounded time. Every frame received
// is logged. In Session mode an nghttp2 client session also reads them (and
// answers as a client does); in Raw mode nothing reads them, so the server
// gets no acknowledgements, only the client's preface, its SETTINGS and its
// requests, which the session still writes.
class Client {
 public:
  enum class Mode { Session, Raw };

  // Connects, shakes hands and queues the session's first SETTINGS. If connecting fails or takes
  // too long, the constructor returns early with connected_ false and no session, so a test must
  // check connected() before it makes requests.
  explicit Client(const H2Server& server, Mode mode = Mode::Session)
      : mode_(mode), authority_(fmt::format("127.0.0.1:{}", server.port())) {
    // stream_ was made from tls_ already: what a connection takes from its
    // context at its making is set on the connection itself.
    tls_.load_verify_file(server.caFile());
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    // ALPN wants each name after a byte with its length: 2 for "h2", 8 for "http/1.1". The
    // literal's closing NUL is not part of the list, hence sizeof minus one, 12 bytes.
    static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(stream_.native_handle(), kAlpn, sizeof(kAlpn) - 1);

    // Connect and handshake are asynchronous so that runUntil can bound them. The flag done is set
    // by a failed connect or by the end of the handshake, whichever comes.
    bool done = false;
    boost::system::error_code result;
    stream_.lowest_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), [&](const boost::system::error_code& ec) {
          if (ec) {
            result = ec;
            done = true;
            return;
          }
          stream_.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& hec) {
            result = hec;
            done = true;
          });
        });
    if (!runUntil([&] { return done; }) || result) return;
    connected_ = true;

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    // The session takes its own copy of the callbacks, so they can be deleted right after. The
    // pointer to this client comes back to each callback as its user argument, which of() turns
    // into a reference.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // This only queues the frame. The connection preface and these SETTINGS are written by pump(),
    // ahead of any request.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    read();
    pump();
  }

  // The socket is closed before the session goes. Handlers still waiting are not run after this,
  // since only runUntil runs io_.
  ~Client() {
    close();
    nghttp2_session_del(session_);
  }

  // The session and the pending handlers hold this object's address, so it must stay where it is.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool eof() const { return eof_; }  // the server closed the connection

  // The protocol comes as a pointer and a length, with no closing NUL, so the string is built from
  // both.
  std::string alpn() {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // A request; with a body held, the body waits for releaseBody.
  std::int32_t request(const std::string& method, const std::string& path, const HeaderList& headers = {},
                       std::optional<std::string> body = std::nullopt, bool bodyHeld = false) {
    const std::string scheme = "https";
    // The pseudo-headers come first, as HTTP/2 requires them before the regular fields. The array
    // keeps the names alive and points at the values, because nv() stores only addresses.
    const std::array<std::pair<std::string, const std::string*>, 4> pseudo = {
        {{":method", &method}, {":path", &path}, {":scheme", &scheme}, {":authority", &authority_}}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : pseudo) nva.push_back(nv(n, *v));
    for (const auto& [n, v] : headers) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    // nghttp2 copies the names and values here, so the local strings may go afterwards. Without a
    // provider the HEADERS frame itself ends the stream; with one, the end comes with the last of
    // the body.
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    // The id is known only after the submit, and the body must be stored before pump(): readBody
    // looks it up by id when the session writes, and would take a missing entry for an empty body.
    if (body) bodies_[id] = OutBody{*body, 0, bodyHeld};
    pump();
    return id;
  }

  void releaseBody(std::int32_t id) {
    bodies_[id].held = false;
    // After readBody has deferred, nghttp2 does not ask for this stream's data again until it is
    // resumed, so clearing held is not enough.
    nghttp2_session_resume_data(session_, id);
    pump();
  }

  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    pump();
  }

  // Bytes written as they are, after what the session has queued.
  void sendRaw(std::string bytes) {
    rawOut_ += bytes;
    pump();
  }

  // A PING, and its ACK: the server has read everything sent before it.
  bool sync() {
    // A PING carries exactly eight bytes, hence the padding: the first is "00000001". A new number
    // each time keeps an earlier ACK from passing for this one.
    const std::string opaque = fmt::format("{:08}", ++pings_);
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, reinterpret_cast<const std::uint8_t*>(opaque.data()));
    pump();
    return runUntil([&] { return pingAcks_.contains(opaque); });
  }

  // Runs the client until done() holds; false if it does not within limit
  // (or the connection can no longer change anything).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kBound) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= until) return false;
      // Runs at most one handler and waits no longer than the time left, so done() is looked at
      // again after each handler.
      io_.run_one_for(until - now);
      // The context stops when it has no work left, for instance after the read has ended at EOF.
      // It is restarted so that later calls can run handlers, and done() is asked once more, as
      // the last handler may have made it true.
      if (io_.stopped()) {
        io_.restart();
        return done();
      }
    }
    return true;
  }

  // Closes the TCP socket without a TLS shutdown. Further calls do nothing, and closed_ also keeps
  // pump() from writing again.
  void close() {
    if (!connected_ || closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  const std::vector<Frame>& frames() const { return frames_; }
  // Gives copies, so the result stays valid while more frames are logged. Stream 0 gives the
  // frames of the connection itself.
  std::vector<Frame> framesOn(std::int32_t id) const {
    std::vector<Frame> out;
    for (const auto& f : frames_) {
      if (f.streamId == id) out.push_back(f);
    }
    return out;
  }
  std::size_t count(std::uint8_t type) const { return counts_[type]; }
  // Taken from the logged frames rather than from the session, so it works in Raw mode too.
  bool endedOnWire(std::int32_t id) const { return endedOnWire_.contains(id); }
  const std::string& firstBytes() const { return firstBytes_; }
  // Makes an empty entry for an id not heard of yet, so a test can poll a stream before any answer
  // has come.
  ClientStream& stream(std::int32_t id) { return streams_[id]; }
  // How many bytes the server still lets this client send on the stream.
  std::int32_t remoteWindow(std::int32_t id) { return nghttp2_session_get_stream_remote_window_size(session_, id); }

 private:
  // A request body and how far it has been sent. While held is true, readBody gives nothing out.
  struct OutBody {
    std::string data;
    std::size_t offset = 0;
    bool held = false;
  };

  // The struct wants pointers to non-const bytes, though nghttp2 does not write through them. It
  // refers to the strings without owning them, so they must live until the submit call has copied
  // them.
  static nghttp2_nv nv(const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  static Client& of(void* user) { return *static_cast<Client*>(user); }

  // Keeps one read going: the next starts only after received() has used the shared buffer. Any
  // error, the server's close included, sets eof_ and ends the chain. The pump() sends what the
  // session queued in answer, such as ACKs and window updates.
  void read() {
    stream_.async_read_some(asio::buffer(buf_), [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) {
        eof_ = true;
        return;
      }
      received(std::string_view(buf_.data(), n));
      pump();
      read();
    });
  }

  // Cuts the byte stream into frames and logs them, then in Session mode gives the same bytes to
  // nghttp2. Chunks need not end where frames do, so an unfinished frame waits in in_ for the next
  // call.
  void received(std::string_view chunk) {
    // The raw start of the connection is kept for an answer that is not HTTP/2 at all, where the
    // loop below finds no frame: "HTT" read as a length is 4740180, so it waits for more.
    if (firstBytes_.size() < 4096) firstBytes_.append(chunk.substr(0, 4096 - firstBytes_.size()));
    in_.append(chunk);
    while (in_.size() - pos_ >= 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(in_.data() + pos_);
      // The length covers the payload only. With 00 00 08 the whole frame is 9 + 8 = 17 bytes.
      const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (in_.size() - pos_ < 9 + len) break;
      // The top bit of the stream id is reserved and is masked off.
      Frame f{h[3], h[4], static_cast<std::int32_t>(be32(in_, pos_ + 5) & 0x7fffffffu), in_.substr(pos_ + 9, len)};
      ++counts_[f.type];
      if ((f.type == NGHTTP2_DATA || f.type == NGHTTP2_HEADERS) && (f.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        endedOnWire_.insert(f.streamId);
      }
      // An ACK returns the PING's own eight bytes, which is what sync() looks for.
      if (f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0) pingAcks_.insert(f.payload);
      frames_.push_back(std::move(f));
      pos_ += 9 + len;
    }
    // Read bytes are dropped only when the buffer is used up or more than 64 KiB have piled up.
    // Erasing after each frame would move the remainder every time, which is costly with a hundred
    // thousand small frames.
    if (pos_ == in_.size() || pos_ > 64 * 1024) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    // nghttp2 keeps its own place between chunks, so it gets the chunk and not in_. The callbacks
    // run inside this call, after the frames have been logged. Raw mode skips it, and so nothing
    // is acknowledged.
    if (mode_ == Mode::Session) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    }
  }

  // Writes what the session has queued, then the raw bytes. Only one write runs at a time, because
  // the write refers to out_ while it lasts; calls made meanwhile return at once, and the write's
  // handler pumps again.
  void pump() {
    if (!connected_ || closed_ || writing_) return;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      // The bytes belong to the session and are good only until its next call, so they are copied.
      // A result of 0 means that nothing is left to send.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    out_ += rawOut_;
    rawOut_.clear();
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [this](const boost::system::error_code& ec, std::size_t) {
      // The flag and the buffer are reset before pump() is called again, which would otherwise
      // return at once or send the old bytes twice. After an error nothing more is written.
      writing_ = false;
      out_.clear();
      if (!ec) pump();
    });
  }

  // nghttp2 calls this from within pump() whenever it can send DATA on a stream that has a body.
  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    OutBody& b = of(user).bodies_[id];
    // Deferring parks the stream without ending it; releaseBody resumes it.
    if (b.held) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, b.data.size() - b.offset);
    std::memcpy(buf, b.data.data() + b.offset, n);
    b.offset += n;
    // The EOF flag puts END_STREAM on the frame that takes the last bytes. An empty body gets
    // there on the first call with n = 0.
    if (b.offset == b.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Called once for each header field. The status is a pseudo-header and is kept apart, so headers
  // compares equal to the list the handler gave.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
    ClientStream& s = of(user).streams_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), nameLen);
    const std::string v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status") {
      s.status = std::stoi(v);
    } else {
      s.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* user) {
    // A DATA frame may arrive in several pieces, so they are appended.
    of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Called when a frame is complete, after its header or data callbacks. When ended turns true,
  // the stream's headers and body are therefore all there.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    const bool endable = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
    if (endable && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) of(user).streams_[frame->hd.stream_id].ended = true;
    return 0;
  }

  Mode mode_;
  std::string authority_;
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  // Built from io_ and tls_, so it has to be declared after them; it is also destroyed before
  // them.
  ssl::stream<tcp::socket> stream_{io_, tls_};
  nghttp2_session* session_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  bool eof_ = false;
  bool writing_ = false;
  std::array<char, 16384> buf_{};
  std::string in_;
  // Offset in in_ of the first byte not yet cut into a frame.
  std::size_t pos_ = 0;
  // The bytes being written. They must not change while writing_ is true; raw bytes that come
  // meanwhile wait in rawOut_.
  std::string out_;
  std::string rawOut_;
  std::string firstBytes_;
  std::vector<Frame> frames_;
  // Indexed by the frame's type byte, so 256 places cover every value, unknown types included.
  std::array<std::size_t, 256> counts_{};
  std::set<std::int32_t> endedOnWire_;
  std::set<std::string> pingAcks_;
  std::map<std::int32_t, ClientStream> streams_;
  std::map<std::int32_t, OutBody> bodies_;
  int pings_ = 0;
};

// A reply with these body pieces. The reset code matters only when the ending is Reset.
H2Reply reply(std::vector<std::string> pieces, H2Reply::Ending ending = H2Reply::Ending::End,
              std::uint32_t resetCode = NGHTTP2_INTERNAL_ERROR) {
  H2Reply r;
  r.pieces = std::move(pieces);
  r.ending = ending;
  r.resetCode = resetCode;
  return r;
}

H2Reply withStatus(int status) {
  H2Reply r;
  r.status = status;
  return r;
}

// A reply that turns the request down: the stream gets RST_STREAM and no HEADERS.
H2Reply refusal() {
  H2Reply r;
  r.refuse = true;
  return r;
}

// The paths in the order in which the server recorded the requests.
std::vector<std::string> paths(const std::vector<H2Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

// Where the first frame of this type on this stream is in the log; npos when none.
std::size_t indexOf(const std::vector<Frame>& frames, std::uint8_t type, std::int32_t id) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == type && frames[i].streamId == id) return i;
  }
  return std::string::npos;
}

// Runs two requests on one connection, one answered in spaced pieces and one that echoes its body,
// then checks the wire, the decoded streams and the server's own records against each other.
TEST(H2Server, StreamsPiecesAndRecordsRequests) {
  H2Server server(
      [](const H2Request& r) {
        H2Reply reply;
        if (r.path == "/stream") {
          reply.headers = {{"Content-Type", "text/plain"}};
          reply.pieces = {"one", "two", "three"};
          reply.spacing = 20ms;
        } else {
          reply.pieces = {r.body};
        }
        return reply;
      },
      {.maxConcurrentStreams = 7, .initialWindowSize = 1 << 20});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.baseUrl(), fmt::format("https://127.0.0.1:{}", server.port()));

  Client c(server);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.alpn(), "h2");
  const auto streamed = c.request("GET", "/stream", {{"x-test", "yes"}});
  const auto echoed = c.request("POST", "/echo", {}, "hello");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(streamed).ended && c.stream(echoed).ended; }));

  ASSERT_FALSE(c.frames().empty());
  // HTTP/2 has the server open with SETTINGS, so the options given to the server must show in the
  // very first frame.
  const Frame& first = c.frames().front();
  EXPECT_EQ(first.type, NGHTTP2_SETTINGS);
  const auto settings = settingsOf(first);
  EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 7u);
  EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1u << 20);

  EXPECT_EQ(c.stream(streamed).status, 200);
  // The handler wrote "Content-Type", but HTTP/2 field names travel in lower case.
  EXPECT_EQ(c.stream(streamed).headers, (HeaderList{{"content-type", "text/plain"}}));
  // Each piece must be a DATA frame of its own, with END_STREAM on the last one and no empty frame
  // after it.
  EXPECT_EQ(describeAll(c.framesOn(streamed)),
            (std::vector<std::string>{"HEADERS", "DATA one", "DATA two", "DATA three ES"}));
  EXPECT_EQ(c.stream(echoed).body, "hello");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const H2Request& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/stream");
  EXPECT_EQ(get.authority, fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(get.scheme, "https");
  // Sent as "x-test" and asked for as "X-Test": the lookup ignores case.
  EXPECT_EQ(get.header("X-Test"), "yes");
  EXPECT_EQ(get.connection, 1u);
  EXPECT_EQ(get.streamId, streamed);
  const H2Request& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, "hello");
  EXPECT_EQ(post.streamId, echoed);

  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_EQ(server.connectionsOpen(), 1u);
  c.close();
  // The server learns of the close a little later, so the test waits for it before it reads the
  // counter.
  EXPECT_TRUE(server.waitConnectionsOpen(0));
  EXPECT_EQ(server.connectionsEndedByClient(), 1u);
}

TEST(H2Server, EndsStreamsAsTheReplySays) {
  struct Case {
    std::string path;
    H2Reply reply;
    std::vector<std::string> frames;  // on the stream, in order
  };
  // The numbers are HTTP/2 error codes: 7 is REFUSED_STREAM, 8 is CANCEL. A held reply ends with
  // neither END_STREAM nor a reset, and 204 has no body, so its HEADERS frame ends the stream.
  const std::vector<Case> cases = {
      {"/refuse", refusal(), {"RST_STREAM 7"}},
      {"/reset", reply({"a", "b"}, H2Reply::Ending::Reset, NGHTTP2_CANCEL),
       {"HEADERS", "DATA a", "DATA b", "RST_STREAM 8"}},
      {"/hold", reply({"a"}, H2Reply::Ending::Hold), {"HEADERS", "DATA a"}},
      {"/hold-bare", reply({}, H2Reply::Ending::Hold), {"HEADERS"}},
      {"/no-content", withStatus(204), {"HEADERS ES"}},
  };
  // The handler reads cases by reference, which works because cases is declared before the server
  // and so outlives it.
  H2Server server([&](const H2Request& r) {
    for (const auto& c : cases) {
      if (c.path == r.path) return c.reply;
    }
    return withStatus(404);
  });
  Client c(server);
  ASSERT_TRUE(c.connected());
  std::vector<std::int32_t> ids;
  // All requests share one connection, and ids[i] belongs to cases[i].
  for (const auto& k : cases) ids.push_back(c.request("GET", k.path));
  // This waits for at least the expected number of frames. A surplus is caught further down, by
  // comparing the whole list.
  ASSERT_TRUE(c.runUntil([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (c.framesOn(ids[i]).size() < cases[i].frames.size()) return false;
    }
    return true;
  }));
  // Whatever else the server would send on these streams is out before the PING's ACK.
  ASSERT_TRUE(c.sync());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(describeAll(c.framesOn(ids[i])), cases[i].frames);
  }

  // The client gives up on a held stream.
  EXPECT_EQ(server.streamsResetByClient(), 0u);
  // ids[2] is "/hold", whose stream is still open and so can be reset. The PING goes out after the
  // reset, so its ACK shows that the server has counted it.
  c.reset(ids[2], NGHTTP2_CANCEL);
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(server.streamsResetByClient(), 1u);
}

// The client's streams get the ids 1, 3 and 5. One and five wait with held bodies, so only three
// has reached the handler when the GOAWAY is sent.
TEST(H2Server, GoAwayNamesTheLastStreamAndAnswersOnlyUpToIt) {
  H2Server server([](const H2Request& r) {
    if (r.path == "/three") return reply({"3"}, H2Reply::Ending::Hold);
    return reply({"done " + r.path});
  });
  Client c(server);
  ASSERT_TRUE(c.connected());
  const auto one = c.request("POST", "/one", {}, "1", /*bodyHeld=*/true);
  const auto three = c.request("GET", "/three");
  const auto five = c.request("POST", "/five", {}, "5", /*bodyHeld=*/true);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(three).body == "3"; }));
  ASSERT_TRUE(c.sync());  // the server has all three streams open

  // By default the last stream is the highest one the handler has seen:
  // three, though five is open.
  server.goAway();
  ASSERT_TRUE(c.runUntil([&] { return c.count(NGHTTP2_GOAWAY) == 1; }));
  const std::size_t goAwayAt = indexOf(c.frames(), NGHTTP2_GOAWAY, 0);
  // A copy, because the log grows while the test goes on and a reference into it could be left
  // dangling.
  const Frame goAway = c.frames()[goAwayAt];
  // A GOAWAY payload starts with the last stream id in four bytes, followed by the error code in
  // another four.
  EXPECT_EQ(be32(goAway.payload, 0), static_cast<std::uint32_t>(three));
  EXPECT_EQ(be32(goAway.payload, 4), 0u);

  // One, below the last, is still answered; five's body (written by hand,
  // as the client's session gave the stream up on the GOAWAY) goes unheard.
  c.releaseBody(one);
  c.sendRaw(frameBytes(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, five, "5"));
  ASSERT_TRUE(c.runUntil([&] { return c.stream(one).ended; }));
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(c.stream(one).body, "done /one");
  // The place in the log proves the order: the answer to stream one began after the GOAWAY had
  // arrived.
  EXPECT_GT(indexOf(c.frames(), NGHTTP2_HEADERS, one), goAwayAt);
  EXPECT_TRUE(c.framesOn(five).empty());
  EXPECT_EQ(paths(server.requests()), (std::vector<std::string>{"/three", "/one"}));

  // A last stream given, with an error code.
  server.goAway(NGHTTP2_INTERNAL_ERROR, 1);
  ASSERT_TRUE(c.runUntil([&] { return c.count(NGHTTP2_GOAWAY) == 2; }));
  const Frame& second = c.frames().back();
  ASSERT_EQ(second.type, NGHTTP2_GOAWAY);
  EXPECT_EQ(be32(second.payload, 0), 1u);
  EXPECT_EQ(be32(second.payload, 4), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));

  // The connection is left for the client to close (though with no stream
  // left, nghttp2 reads nothing more on it: a PING would go unanswered).
  EXPECT_EQ(server.connectionsOpen(), 1u);
  c.close();
  EXPECT_TRUE(server.waitConnectionsOpen(0));
}

TEST(H2Server, StopEndsEveryConnection) {
  // Held by pointer so that the test can destroy the server while both clients are still
  // connected.
  auto server = std::make_unique<H2Server>([](const H2Request&) {
    H2Reply r = reply({"a", "b"});
    r.spacing = 1h;  // "b" waits on a timer
    return r;
  });
  Client spaced(*server);
  ASSERT_TRUE(spaced.connected());
  const auto id = spaced.request("GET", "/spaced");
  // With "a" received and "b" an hour away, the server is sure to have a timer pending when it is
  // destroyed.
  ASSERT_TRUE(spaced.runUntil([&] { return spaced.stream(id).body == "a"; }));
  server->misbehave(Misbehaviour::EndlessContinuation);
  Client endless(*server, Client::Mode::Raw);
  ASSERT_TRUE(endless.connected());
  endless.request("GET", "/endless");
  // One CONTINUATION shows that the endless header block has begun, so this connection is in the
  // middle of sending.
  ASSERT_TRUE(endless.runUntil([&] { return endless.count(NGHTTP2_CONTINUATION) > 0; }));

  // Destroys the server with one connection waiting and the other writing. Both clients must then
  // see the end of their connection within the bound.
  server.reset();
  EXPECT_TRUE(spaced.runUntil([&] { return spaced.eof(); }));
  EXPECT_TRUE(endless.runUntil([&] { return endless.eof(); }));
}

// The non-ACK frames of this type on stream 0 before the first HEADERS on stream id.
std::size_t floodBefore(const std::vector<Frame>& frames, std::uint8_t type, std::int32_t id,
                        std::string_view payload) {
  // With no such HEADERS this is npos, and the loop then stops at the end of the log. It starts at
  // 1 to pass over the server's real SETTINGS, and flags == 0 leaves out ACKs.
  const std::size_t end = indexOf(frames, NGHTTP2_HEADERS, id);
  std::size_t n = 0;
  for (std::size_t i = 1; i < end && i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.type == type && f.flags == 0 && f.streamId == 0 && f.payload == payload) ++n;
  }
  return n;
}

// One server goes through all the rows, with a new client for each. Its records pile up from row
// to row, so a check must not assume that they start empty.
TEST(H2Server, EachMisbehaviourPutsItsFramesOnTheWire) {
  H2Server server([](const H2Request& r) { return reply({"body " + r.path}); });
  ASSERT_NE(server.port(), 0);

  // An ASSERT inside check returns from that function only; the loop still goes on to the next
  // row.
  struct Row {
    std::string name;
    Misbehaviour misbehaviour;
    Client::Mode mode;
    std::function<void(Client&)> check;
  };
  const std::vector<Row> rows = {
      {"BadPreface", Misbehaviour::BadPreface, Client::Mode::Raw,
       [&](Client& c) {
         constexpr std::string_view kExpected = "HTTP/1.1 400 Bad Request\r\n\r\n";
         ASSERT_TRUE(c.runUntil([&] { return c.firstBytes().size() >= kExpected.size(); }));
         // The comparison is for equality, so the server must not have sent anything beyond this
         // text, not even SETTINGS.
         EXPECT_EQ(c.firstBytes(), kExpected);
         EXPECT_EQ(server.connectionsOpen(), 1u);  // the server leaves it open
       }},
      {"RstFlood", Misbehaviour::RstFlood, Client::Mode::Raw,
       [&](Client& c) {
         const auto first = c.request("GET", "/first");
         ASSERT_TRUE(c.runUntil([&] { return c.endedOnWire(first); }));
         // The second request waits for the end of the first answer, so the first stream is closed
         // when the second flood comes.
         const auto second = c.request("GET", "/second");
         ASSERT_TRUE(c.runUntil([&] { return c.endedOnWire(second); }));
         // Before each answer, the flood: for the first stream, ids never
         // opened (even); for the second, the closed first stream.
         const auto& frames = c.frames();
         const std::size_t firstAnswer = indexOf(frames, NGHTTP2_HEADERS, first);
         const std::size_t secondAnswer = indexOf(frames, NGHTTP2_HEADERS, second);
         // indexOf gives npos for a missing answer, which fails here before it is used as a loop
         // bound. The first answer was already seen to end.
         ASSERT_LT(secondAnswer, frames.size());
         std::size_t evenIds = 0;
         std::size_t firstIds = 0;
         for (std::size_t i = 0; i < secondAnswer; ++i) {
           const Frame& f = frames[i];
           if (f.type != NGHTTP2_RST_STREAM) continue;
           EXPECT_EQ(be32(f.payload, 0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
           // Clients open odd ids only, so an even one names a stream that this client never
           // opened.
           if (i < firstAnswer && f.streamId % 2 == 0) ++evenIds;
           if (i > firstAnswer && f.streamId == first) ++firstIds;
         }
         EXPECT_EQ(evenIds, kFlood);
         EXPECT_EQ(firstIds, kFlood);
         // Together with the two counts above, the total rules out any reset on another stream or
         // after the second answer.
         EXPECT_EQ(c.count(NGHTTP2_RST_STREAM), 2 * kFlood);
         EXPECT_EQ(describeAll(c.framesOn(second)), (std::vector<std::string>{"HEADERS", "DATA body /second ES"}));
       }},
      {"SettingsFlood", Misbehaviour::SettingsFlood, Client::Mode::Raw,
       [&](Client& c) {
         // In Raw mode the flood is logged but not answered; a session would queue an ACK for each
         // SETTINGS frame.
         const auto id = c.request("GET", "/a");
         ASSERT_TRUE(c.runUntil([&] { return c.endedOnWire(id); }));
         const auto& frames = c.frames();
         EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);  // the real one first
         EXPECT_FALSE(frames[0].payload.empty());
         EXPECT_EQ(floodBefore(frames, NGHTTP2_SETTINGS, id, ""), kFlood);
       }},
      {"PingFlood", Misbehaviour::PingFlood, Client::Mode::Raw,
       [&](Client& c) {
         const auto id = c.request("GET", "/a");
         ASSERT_TRUE(c.runUntil([&] { return c.endedOnWire(id); }));
         EXPECT_EQ(c.frames()[0].type, NGHTTP2_SETTINGS);
         // The payload is compared as well, so only the flood's own PINGs count.
         EXPECT_EQ(floodBefore(c.frames(), NGHTTP2_PING, id, "h2-flood"), kFlood);
       }},
      {"HugeHeaders", Misbehaviour::HugeHeaders, Client::Mode::Session,
       [&](Client& c) {
         // Session mode is needed here because only nghttp2 decodes the header block that the
         // check counts fields in.
         const auto id = c.request("GET", "/a");
         ASSERT_TRUE(c.runUntil([&] { return c.stream(id).ended; }));
         EXPECT_EQ(c.stream(id).status, 200);
         EXPECT_EQ(c.stream(id).body, "body /a");
         std::size_t huge = 0;
         for (const auto& [n, v] : c.stream(id).headers) {
           if (n.starts_with("x-huge-") && v.size() == 1024) ++huge;
         }
         EXPECT_EQ(huge, 100u);
         // HEADERS, CONTINUATION..., the last with END_HEADERS, over 64 KiB in all.
         const auto frames = c.framesOn(id);
         ASSERT_GE(frames.size(), 3u);
         std::size_t block = 0;
         std::size_t i = 0;
         // Walks the header block up to the first DATA frame. Afterwards i is the number of frames
         // the block took.
         for (; i < frames.size() && frames[i].type != NGHTTP2_DATA; ++i) {
           EXPECT_EQ(frames[i].type, i == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION);
           const bool endsHeaders = (frames[i].flags & NGHTTP2_FLAG_END_HEADERS) != 0;
           // END_HEADERS has to be on the last frame of the block and on none before it.
           EXPECT_EQ(endsHeaders, i + 1 == frames.size() || frames[i + 1].type == NGHTTP2_DATA);
           block += frames[i].payload.size();
         }
         EXPECT_GE(i, 2u);
         // The hundred values alone are 102400 bytes before header compression; the bound of 65536
         // leaves room for what that saves.
         EXPECT_GT(block, 64u * 1024);
       }},
      {"EndlessContinuation", Misbehaviour::EndlessContinuation, Client::Mode::Raw,
       [&](Client& c) {
         const auto id = c.request("GET", "/a");
         // The answer never ends, so the test waits for a number of frames instead of an
         // END_STREAM.
         ASSERT_TRUE(c.runUntil([&] { return c.count(NGHTTP2_CONTINUATION) >= 20; }));
         const auto frames = c.framesOn(id);
         ASSERT_FALSE(frames.empty());
         EXPECT_EQ(frames[0].type, NGHTTP2_HEADERS);
         EXPECT_EQ(frames[0].flags, 0);
         // No flag means no END_HEADERS, so the block is still open after every frame seen.
         for (std::size_t i = 1; i < frames.size(); ++i) {
           EXPECT_EQ(frames[i].type, NGHTTP2_CONTINUATION);
           EXPECT_EQ(frames[i].flags, 0);
         }
       }},
      {"ClosedWindow", Misbehaviour::ClosedWindow, Client::Mode::Session,
       [&](Client& c) {
         // The server's SETTINGS first, so that the body cannot slip out
         // under the default window.
         ASSERT_TRUE(c.runUntil([&] { return c.count(NGHTTP2_SETTINGS) > 0; }));
         // With an initial window of 0 the client may send HEADERS but not one byte of body.
         EXPECT_EQ(settingsOf(c.frames()[0]).at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 0u);
         const auto upload = c.request("POST", "/upload", {}, "data");
         const auto plain = c.request("GET", "/plain");
         ASSERT_TRUE(c.runUntil([&] { return c.stream(plain).ended; }));
         // The ACK shows that the server has read all that was sent and still not opened the
         // window.
         ASSERT_TRUE(c.sync());
         EXPECT_EQ(c.stream(plain).body, "body /plain");
         EXPECT_EQ(c.remoteWindow(upload), 0);
         EXPECT_EQ(c.count(NGHTTP2_WINDOW_UPDATE), 0u);
         // The upload went out first but never became complete, so the newest record is the plain
         // request. Earlier rows left records too, hence back().
         EXPECT_EQ(paths(server.requests()).back(), "/plain");
         EXPECT_TRUE(c.framesOn(upload).empty());
       }},
      {"DataOnClosedStream", Misbehaviour::DataOnClosedStream, Client::Mode::Raw,
       [&](Client& c) {
         const auto id = c.request("GET", "/a");
         // Five frames: HEADERS, the DATA that ends the stream, and three late DATA frames after
         // the end.
         ASSERT_TRUE(c.runUntil([&] { return c.framesOn(id).size() >= 5; }));
         EXPECT_EQ(describeAll(c.framesOn(id)),
                   (std::vector<std::string>{"HEADERS", "DATA body /a ES", "DATA late", "DATA late", "DATA late"}));
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the client connects, so it is in force from the connection's first byte.
    server.misbehave(row.misbehaviour);
    {
      // The inner block closes this client before the wait below, so no connection from one row is
      // open when the next misbehaviour is set.
      Client c(server, row.mode);
      ASSERT_TRUE(c.connected());
      EXPECT_EQ(c.alpn(), "h2");
      row.check(c);
    }
    EXPECT_TRUE(server.waitConnectionsOpen(0));
  }

  // Through all of it the server stayed up, and serves well again when told.
  server.misbehave(Misbehaviour::None);
  Client c(server);
  ASSERT_TRUE(c.connected());
  const auto id = c.request("GET", "/after");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).ended; }));
  EXPECT_EQ(c.stream(id).body, "body /after");
  // One connection for each of the eight rows and one for this last client: nine.
  EXPECT_EQ(server.connectionsAccepted(), rows.size() + 1);
}

}  // namespace
}  // namespace tl
