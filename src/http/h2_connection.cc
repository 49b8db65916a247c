#include "http/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/ascii.h"

namespace tl::http {

struct H2Connection::Stream {
  std::shared_ptr<Exchange> ex;
  std::int32_t id = 0;
  bool open = true;         // the session still has it
  std::size_t bodySent = 0;  // how much of the request's body went out
  Response head;
  bool headDone = false;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  std::string pending;  // data the reader has not taken yet
  bool endSeen = false;  // the peer ended its side
  bool resetByPeer = false;  // its RST_STREAM came
};

namespace {

// What the session's output is handed to the link in, at most.
constexpr std::size_t kFlushPiece = 64 << 10;

H2Connection* self(void* user) { return static_cast<H2Connection*>(user); }

// Headers that belong to one HTTP/1.1 connection and have no place here.
bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "host";
}

nghttp2_nv pair(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The session's callbacks, with the connection as their user data.
struct H2Connection::Callbacks {
  static Stream* find(H2Connection* c, std::int32_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Connection* c = self(user);
    if (hd->type == NGHTTP2_HEADERS) c->headerBlock_ = hd->length;
    if (hd->type == NGHTTP2_CONTINUATION) c->headerBlock_ += hd->length;
    // A head arriving counts as bytes of its exchange, as over HTTP/1.1
    // (the idle limit, the traffic).
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) {
      if (Stream* s = find(c, hd->stream_id); s && s->ex) s->ex->received(hd->length);
    }
    // A header block that never ends holds the whole connection.
    if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) && c->headerBlock_ > 16 * kMaxHeaderList) {
      c->libraryError_ = fmt::format("header block over {} KiB", 16 * kMaxHeaderList >> 10);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = find(self(user), frame->hd.stream_id);
    if (!s || s->headDone) return 0;  // trailers are not kept
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kMaxHeaderList) {
      s->headersTooLarge = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char ch : v) status = status * 10 + (ch - '0');
      s->head.status = status;
    } else if (!n.starts_with(':')) {
      s->head.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection* c = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* s = find(c, frame->hd.stream_id);
        if (!s) return 0;
        if (!s->headDone && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
          if (s->head.status >= 100 && s->head.status < 200) {
            s->head = Response{};  // an interim answer: the final one follows
          } else if (s->ex) {
            s->headDone = true;
            s->head.statusText = std::string(statusText(s->head.status));
            s->ex->gotHead(std::move(s->head));
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->endSeen = true;
          c->deliver(*s);
        }
        return 0;
      }
      case NGHTTP2_DATA: {
        Stream* s = find(c, frame->hd.stream_id);
        if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          s->endSeen = true;
          c->deliver(*s);
        }
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        if (Stream* s = find(c, frame->hd.stream_id)) s->resetByPeer = true;
        return 0;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c->settingsSeen_) {
          c->settingsSeen_ = true;
          c->tellRoom();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        // No new streams; the session ends those the peer never processed.
        c->draining_ = true;
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c->pingOut_ = false;
        return 0;
      default:
        return 0;
    }
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Connection* c = self(user);
    // The connection's window is given back at once: a stream held by its
    // reader keeps its data within its own window, not the connection's.
    nghttp2_session_consume_connection(session, len);
    Stream* s = find(c, id);
    if (!s || !s->ex) return 0;
    s->ex->received(len);
    std::string_view piece(reinterpret_cast<const char*>(data), len);
    if (s->pending.empty() && s->ex->canTake()) {
      // What the reader leaves stays here, within the stream's window.
      const std::size_t used = s->ex->take(piece);
      nghttp2_session_consume_stream(session, id, used);
      if (used < len) s->pending.assign(piece.substr(used));
    } else {
      s->pending.append(piece);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
    self(user)->endStream(id, errorCode);
    return 0;
  }

  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    self(user)->libraryError_.assign(msg, len);
    return 0;
  }

  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int libError, void* user) {
    H2Connection* c = self(user);
    c->libraryError_ = fmt::format("invalid frame from the peer (type {}, stream {}): {}",
                                   static_cast<int>(frame->hd.type), frame->hd.stream_id, nghttp2_strerror(libError));
    // A frame that breaks one of our streams fails its exchange now, in the
    // library's words: the stream's later close (our own reset, or what
    // else the peer sent in the same read) must not tell another story.
    if (Stream* s = find(c, frame->hd.stream_id); s && s->ex && !s->ex->ended()) {
      s->ex->fail(Error("http2: " + c->libraryError_));
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (!s->ex) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string& body = *s->ex->request().body;
    std::size_t n = std::min(length, body.size() - s->bodySent);
    std::memcpy(buf, body.data() + s->bodySent, n);
    s->bodySent += n;
    if (s->bodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Connection::H2Connection(std::unique_ptr<Link> link, Listener* listener)
    : link_(std::move(link)), listener_(listener), pingTimer_(link_->executor()) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, &Callbacks::onError);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Callbacks::onInvalidFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  link_->serve(this);
  flush();
  armPing();
}

H2Connection::~H2Connection() {
  close();
  nghttp2_session_del(session_);
}

std::size_t H2Connection::room() const {
  if (!settingsSeen_ || closed_ || draining_) return 0;
  std::uint32_t limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return limit > open_ ? limit - open_ : 0;
}

void H2Connection::start(std::shared_ptr<Exchange> ex) {
  ++carried;
  const Request& req = ex->request();
  const Target& t = ex->target();
  const std::string_view method = requestMethod(req);
  // Names and values live here until the session has copied them.
  std::vector<std::string> store;
  store.reserve(2 * req.headers.size() + 12);
  std::vector<nghttp2_nv> nva;
  nva.reserve(req.headers.size() + 6);
  auto add = [&](std::string name, std::string_view value) {
    store.push_back(std::move(name));
    store.emplace_back(value);
  };
  add(":method", method);
  add(":scheme", t.scheme);
  add(":authority", t.authority);
  add(":path", t.path);
  forEachRequestField(req, [&](std::string_view name, std::string_view value) {
    std::string lower = lowerAscii(std::string(name));
    if (!connectionSpecific(lower)) add(std::move(lower), value);
  });
  const bool hasBody = req.body && !req.body->empty() && method != "HEAD";
  std::size_t headBytes = 0;
  for (std::size_t i = 0; i + 1 < store.size(); i += 2) {
    nva.push_back(pair(store[i], store[i + 1]));
    headBytes += store[i].size() + store[i + 1].size() + 4;
  }

  auto s = std::make_unique<Stream>();
  s->ex = ex;
  nghttp2_data_provider body{};
  body.source.ptr = s.get();
  body.read_callback = &Callbacks::readBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &body : nullptr, s.get());
  if (id < 0) {
    ex->fail(Error(std::string("http2: ") + nghttp2_strerror(id)), true);
    return;
  }
  s->id = id;
  ex->attach(this);
  ex->sent(headBytes + (req.body ? req.body->size() : 0));
  ex->setTag(id);
  streams_[id] = std::move(s);
  ++open_;
  flushSoon();
}

void H2Connection::onReceived(std::string_view bytes) {
  // The library's words from an earlier pass say nothing of this one.
  libraryError_.clear();
  lastByte_ = Clock::now();
  receiving_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  receiving_ = false;
  if (closed_) return;
  if (rv == NGHTTP2_ERR_FLOODED) {
    // Its own guard: answers to the peer's frames pile up unsent.
    return fail(Error("http2: flood: the peer sends control frames faster than it reads the answers"));
  }
  if (rv < 0) {
    return fail(Error("http2: " + (libraryError_.empty() ? std::string(nghttp2_strerror(static_cast<int>(rv)))
                                                          : libraryError_)));
  }
  flush();
}

void H2Connection::onRoom() { flushOnItsOwn(); }

void H2Connection::flushOnItsOwn() {
  // The library's words from a read pass say nothing of this one.
  libraryError_.clear();
  flush();
}

void H2Connection::onClosed(const Error& why) {
  fail(why.is(ErrorKind::EndOfInput) ? Error("http2: connection closed by the peer") : why);
}

void H2Connection::flushSoon() {
  if (receiving_ || flushPosted_ || closed_) return;  // a read pass flushes at its end
  flushPosted_ = true;
  boost::asio::post(link_->executor(), [this, alive = aliveToken()] {
    if (!*alive) return;
    flushPosted_ = false;
    flushOnItsOwn();
  });
}

void H2Connection::flush() {
  if (closed_) return;
  for (;;) {
    if (link_->unsent() + out_.size() + 2 * kFlushPiece >= Link::kMaxUnsent) {
      // The peer is not taking what we send: nothing more is taken from
      // the session, where what it owes the peer counts against its own
      // guard, until the link has room (well within the link's bound). A
      // session that reads no more (its GOAWAY waiting here) waits for
      // nothing.
      if (!nghttp2_session_want_read(session_)) {
        return fail(Error("http2: " + (libraryError_.empty() ? std::string("the peer reads nothing") : libraryError_)));
      }
      link_->waitForRoom();
      break;
    }
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      return fail(Error("http2: " + (libraryError_.empty() ? std::string(nghttp2_strerror(static_cast<int>(n)))
                                                           : libraryError_)));
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out_.size() >= kFlushPiece) {
      link_->send(out_);
      out_.clear();
      if (closed_ || link_->closed()) return;
    }
  }
  if (!out_.empty()) {
    link_->send(out_);
    out_.clear();
  }
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    // The session is over: a GOAWAY both ways, or an error it answered.
    fail(Error("http2: " + (libraryError_.empty() ? std::string("the connection was ended") : libraryError_)));
  }
}

void H2Connection::deliver(Stream& s) {
  if (!s.ex) return;
  if (!s.pending.empty() && s.ex->canTake()) {
    std::string piece;
    piece.swap(s.pending);
    const std::size_t used = s.ex->take(piece);
    if (s.open) nghttp2_session_consume_stream(session_, s.id, used);
    if (used < piece.size()) s.pending.assign(piece, used);
  }
  if (s.ex && s.pending.empty() && s.endSeen && !s.ex->ended()) {
    auto ex = std::move(s.ex);
    ex->finish();
    if (!s.open) {
      streams_.erase(s.id);
      streamGone();
    }
  }
}

void H2Connection::endStream(std::int32_t id, std::uint32_t errorCode) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  if (s.open) --open_;
  s.open = false;
  if (s.ex && !s.ex->ended()) {
    if (s.headersTooLarge) {
      s.ex->fail(Error(fmt::format("http2: answer's header list over {} KiB", kMaxHeaderList >> 10)));
    } else if (errorCode == NGHTTP2_REFUSED_STREAM) {
      // Never processed (refused, or above the last stream of a GOAWAY).
      s.ex->fail(Error("http2: stream refused by the peer"), true);
    } else if (errorCode != NGHTTP2_NO_ERROR && !s.resetByPeer && !nghttp2_session_want_read(session_)) {
      // Closed by the session's own end (an error it found): the
      // connection's failure, which follows in this pass, tells why.
    } else if (errorCode != NGHTTP2_NO_ERROR) {
      const std::string_view by = s.resetByPeer ? "by the peer " : "";
      s.ex->fail(Error(fmt::format("http2: stream reset {}({})", by, nghttp2_http2_strerror(errorCode))));
    } else if (!s.endSeen) {
      s.ex->fail(Error("http2: stream closed before the end of its answer"));
    }
  }
  if (s.ex && !s.ex->ended()) return;  // data still waits for its reader
  streams_.erase(it);
  streamGone();
}

void H2Connection::streamGone() {
  if (streams_.empty()) idleSince = Clock::now();
  if ((closed_ || draining_) && streams_.empty()) {
    if (!closed_) {
      closed_ = true;
      link_->close();
    }
    return tellGone();
  }
  if (!closed_ && !draining_) tellRoom();
}

void H2Connection::resume(Exchange& ex) {
  auto s = streams_.find(static_cast<std::int32_t>(ex.tag()));
  if (s == streams_.end()) return;
  deliver(*s->second);
  flushSoon();  // the window given back
}

void H2Connection::abandon(Exchange& ex) {
  const auto id = static_cast<std::int32_t>(ex.tag());
  auto s = streams_.find(id);
  if (s == streams_.end()) return;
  s->second->ex.reset();
  if (s->second->open) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flushSoon();
  } else {
    streams_.erase(s);
    streamGone();
  }
}

void H2Connection::fail(const Error& why) {
  if (closed_) return;
  closed_ = true;
  if (carried == 0) earlyFailure_ = why;
  // A stream whose answer came whole keeps it for its reader; the others
  // fail.
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it->second;
    if (s.open) --open_;
    s.open = false;
    if (s.ex && s.endSeen && !s.ex->ended()) {
      ++it;
      continue;
    }
    auto ex = std::move(s.ex);
    it = streams_.erase(it);
    if (ex) ex->fail(why);
  }
  link_->close();
  if (streams_.empty()) tellGone();
}

void H2Connection::close() {
  closed_ = true;
  open_ = 0;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (!s->ex) continue;
    s->ex->fail(Error("use of closed network connection"));
  }
  if (link_) link_->close();
  pingTimer_.cancel();
}

void H2Connection::tellRoom() {
  if (!listener_) return;
  boost::asio::post(link_->executor(), [this, alive = aliveToken()] {
    if (*alive && !closed_) listener_->onRoom(*this);
  });
}

void H2Connection::tellGone() {
  if (goneTold_ || !listener_) return;
  goneTold_ = true;
  pingTimer_.cancel();
  boost::asio::post(link_->executor(), [this, alive = aliveToken()] {
    if (*alive) listener_->onGone(*this);
  });
}

void H2Connection::armPing() {
  pingTimer_.expires_after(std::chrono::seconds(5));
  pingTimer_.async_wait([this, alive = aliveToken()](const boost::system::error_code& ec) {
    if (ec || !*alive || closed_) return;
    auto now = Clock::now();
    if (pingOut_ && now - pingSent_ >= kPingTimeout) return fail(Error("http2: the peer did not answer a PING"));
    if (!pingOut_ && now - lastByte_ >= kPingAfter) {
      pingOut_ = true;
      pingSent_ = now;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      flushOnItsOwn();
      if (closed_) return;
    }
    armPing();
  });
}

}  // namespace tl::http
