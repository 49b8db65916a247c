#include "http/http_client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "http/url.h"

namespace tl::http {

namespace {

constexpr int kMaxRedirects = 10;
// Body bytes held for a reader that is behind; past this the transfer is
// paused until the reader catches up, so a slow reader cannot make memory grow.
constexpr std::size_t kMaxPending = 1 << 20;
// Idle easy handles kept for reuse.
constexpr std::size_t kMaxIdleHandles = 64;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post": the method as it starts an error text.
std::string methodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = lowerAscii(op[i]);
  return op;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_slist owner.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() {
    if (list) curl_slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* l = curl_slist_append(list, line.c_str());
    if (!l) return false;
    list = l;
    return true;
  }
};

// Why a socket could not be made, as a dial error says it.
Error socketError(int err) {
  if (err == EMFILE) return Error("socket: too many open files");
  if (err == ENFILE) return Error("socket: too many open files in system");
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return Error("socket: " + text);
}

// The CA certificates named by SSL_CERT_FILE or SSL_CERT_DIR, which OpenSSL
// reads for the bus connection, count for HTTP peers too; empty: curl's own.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

}  // namespace

std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response parseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  Response r;
  std::size_t first = line.find(' ');
  std::string_view rest = trimSpace(line.substr(first == std::string_view::npos ? line.size() : first));
  std::size_t sp = rest.find(' ');
  for (char c : rest.substr(0, sp)) {
    if (c < '0' || c > '9') break;
    if (r.status > 99999) {  // no status has this many digits
      r.status = 0;
      break;
    }
    r.status = r.status * 10 + (c - '0');
  }
  if (sp != std::string_view::npos) r.statusText = std::string(trimSpace(rest.substr(sp + 1)));
  return r;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- The multi handle on the loop

// The state of one exchange, shared by its Body, the multi handle (through
// the easy handle's private pointer) and its timer.
struct Transfer {
  enum class Stop { None, Finished, Context, Timeout, Idle };

  explicit Transfer(const Executor& ex) : wake(ex) {}

  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  bool added = false;  // in the multi handle

  // The request, kept for curl.
  std::string url;
  std::string method;
  std::optional<std::string> body;
  SList headers;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The responses as their headers arrive.
  Response current;  // the response whose headers are being read
  bool haveCurrent = false;
  Response final;  // set once the final response's headers have arrived
  bool haveFinal = false;

  // The body as it arrives, and the piece handed to the reader. The body
  // is not read before the reader asks for it: until then the transfer is
  // paused at its first byte, so that a reader who decides not to read it
  // ends the exchange there (and its connection with it).
  std::string pending;
  std::string piece;
  bool reading = false;
  bool paused = false;
  // The consumer the body goes to as it arrives, and whether it is held.
  std::function<bool(std::string_view)> consumer;
  bool held = false;

  // Lets curl go on with a paused transfer; what it held may arrive here,
  // in pending, before this returns.
  void resume() {
    if (!paused || ended()) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  Stop stop = Stop::None;
  CURLcode result = CURLE_OK;
  int socketErrno = 0;  // why the last socket could not be made

  Ctx ctx;
  Traffic* traffic = nullptr;  // the client's byte counts, if kept
  Wakeup wake;
  CtxWatch watch;
  std::optional<asio::steady_timer> timer;
  // The idle limit: when the last byte came, and the timer that looks.
  std::chrono::milliseconds idleLimit{0};
  std::chrono::steady_clock::time_point lastByte;
  std::optional<asio::steady_timer> idleTimer;

  // The response the exchange ends with: any but an informational one
  // (redirects are followed by Client::open, one exchange each).
  bool currentIsFinal() const { return current.status < 100 || current.status >= 200; }

  // Makes the current response the final one.
  void finish() {
    final = std::move(current);
    current = Response{};
    haveCurrent = false;
    if (final.statusText.empty()) final.statusText = std::string(statusText(final.status));
    haveFinal = true;
    wake.wake();
  }

  bool ended() const { return stop != Stop::None; }

  // Ends the exchange now (the context, the timeout, the reader).
  void abort(Stop why);

  // Why the exchange failed, if it did.
  std::optional<Error> error() const {
    switch (stop) {
      case Stop::None:
        return std::nullopt;
      case Stop::Finished:
        if (result == CURLE_OK) return std::nullopt;
        if (result == CURLE_COULDNT_CONNECT && socketErrno != 0) return socketError(socketErrno);
        return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
      case Stop::Context:
        return ctx->err().value_or(Context::canceledError());
      case Stop::Timeout:
        return Error(haveFinal ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                     ErrorKind::DeadlineExceeded);
      case Stop::Idle:
        return Error(fmt::format("no data received for {}ms", idleLimit.count()), ErrorKind::DeadlineExceeded);
    }
    return std::nullopt;
  }

  ~Transfer();
};

// curl's sockets are watched through an epoll set of our own, level
// triggered, which the loop watches as one descriptor: curl's wishes change
// the set only when they change (not at every event), and one wake-up of
// the loop serves every socket that is ready.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(const Executor& ex) : ex_(ex), timer_(ex), poller_(ex) {
    globalInit();
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ >= 0) {
      boost::system::error_code ec;
      poller_.assign(epfd_, ec);  // the descriptor now closes with poller_
      if (ec) {
        ::close(epfd_);
        epfd_ = -1;
      }
    }
    if (epfd_ >= 0) multi_ = curl_multi_init();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
      // A burst leaves no more idle connections than this behind.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections));
    }
  }

  ~Multi() {
    // Closing the cached connections calls back into this object, which is
    // still whole here.
    if (multi_) curl_multi_cleanup(multi_);
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  const Executor& executor() const { return ex_; }
  // The CA certificates SSL_CERT_FILE / SSL_CERT_DIR named when the handle
  // was made; empty: curl's own.
  const std::string& caFile() const { return caFile_; }
  const std::string& caDir() const { return caDir_; }
  bool ok() const { return multi_ != nullptr; }

  CURL* takeHandle() {
    if (!idle_.empty()) {
      CURL* e = idle_.back();
      idle_.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  void giveHandle(CURL* e) {
    if (!e) return;
    if (idle_.size() < kMaxIdleHandles) {
      curl_easy_reset(e);
      idle_.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  CURLMcode add(Transfer& t) {
    CURLMcode mc = curl_multi_add_handle(multi_, t.easy);
    if (mc == CURLM_OK) t.added = true;
    return mc;
  }

  // Takes a transfer out; one that has not finished loses its connection.
  // Never called from inside curl.
  void remove(Transfer& t) {
    if (!t.added) return;
    t.added = false;
    if (t.traffic) {
      long head = 0;
      curl_off_t body = 0;
      if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &head) == CURLE_OK && head > 0) t.traffic->sent += head;
      if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &body) == CURLE_OK && body > 0) t.traffic->sent += body;
    }
    curl_multi_remove_handle(multi_, t.easy);
  }

  // curl's socket-opening callback: a socket closed on exec, and why one
  // could not be made, kept for the exchange's error (curl's own text
  // would only say it could not connect).
  static curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) static_cast<Transfer*>(clientp)->socketErrno = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // curl's socket-closing callback: the socket leaves the epoll set first.
  static int closeSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Multi*>(clientp);
    self->forget(fd);
    return ::close(fd);
  }

 private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    const std::uint32_t want = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    auto [it, added] = self->watched_.emplace(fd, want);
    if (!added && it->second == want) return 0;
    it->second = want;
    if (::epoll_ctl(self->epfd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
      // A descriptor reused behind our back: take it as new.
      if (errno == EEXIST) ::epoll_ctl(self->epfd_, EPOLL_CTL_MOD, fd, &ev);
      if (errno == ENOENT) ::epoll_ctl(self->epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    self->watch();
    return 0;
  }

  // curl's timer. curl moves it on nearly every call (every transfer added
  // or removed), and moving a loop timer can cost a system call, so the
  // loop timer is only ever moved earlier: a wake-up that comes before curl
  // needs it costs curl one look at its timeouts, nothing more. "Now" is a
  // step posted to the loop; "never" leaves a set timer as it is.
  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (timeoutMs < 0) return 0;
    if (timeoutMs == 0) {
      self->runSoon();
      return 0;
    }
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (self->timerSet_ && self->timerDue_ <= due) return 0;
    self->timerSet_ = true;
    self->timerDue_ = due;
    std::uint64_t gen = ++self->timerGen_;
    self->timer_.expires_at(due);
    self->timer_.async_wait([weak = self->weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto m = weak.lock();
      if (!m || gen != m->timerGen_) return;
      m->timerSet_ = false;
      m->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void runSoon() {
    if (soon_) return;
    soon_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto m = weak.lock()) {
        m->soon_ = false;
        m->action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
  }

  void forget(curl_socket_t fd) {
    if (watched_.erase(fd) > 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Asks the loop to tell when a watched socket is ready.
  void watch() {
    if (waiting_ || watched_.empty()) return;
    waiting_ = true;
    poller_.async_wait(asio::posix::descriptor_base::wait_read,
                       [weak = weak_from_this()](const boost::system::error_code& ec) {
                         auto m = weak.lock();
                         if (!m) return;
                         m->waiting_ = false;
                         if (!ec) m->ready();
                         m->watch();
                       });
  }

  // Hands every ready socket to curl.
  void ready() {
    auto self = shared_from_this();
    epoll_event events[64];
    int n = ::epoll_wait(epfd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      int mask = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
      curl_socket_t fd = events[i].data.fd;
      if (watched_.count(fd) == 0) continue;  // gone while this batch was served
      act(fd, mask);
    }
    collect();
  }

  // Lets curl work on a socket (or its timeouts), then collects the
  // transfers that finished.
  void action(curl_socket_t fd, int events) {
    auto self = shared_from_this();
    act(fd, events);
    collect();
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode result = m->data.result;
      if (!t || t->ended()) continue;
      t->result = result;
      t->stop = Transfer::Stop::Finished;
      remove(*t);
      t->timer.reset();
      t->idleTimer.reset();
      t->wake.wake();
    }
  }

  Executor ex_;
  std::string caFile_ = envOrEmpty("SSL_CERT_FILE");
  std::string caDir_ = envOrEmpty("SSL_CERT_DIR");
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool timerSet_ = false;
  std::chrono::steady_clock::time_point timerDue_;
  std::uint64_t timerGen_ = 0;
  bool soon_ = false;  // a look at curl's timeouts is posted
  int epfd_ = -1;
  asio::posix::stream_descriptor poller_;  // the epoll set, as the loop sees it
  bool waiting_ = false;
  std::unordered_map<curl_socket_t, std::uint32_t> watched_;  // socket -> epoll events
  std::vector<CURL*> idle_;
};

void Transfer::abort(Stop why) {
  if (ended()) return;
  stop = why;
  if (multi) multi->remove(*this);
  timer.reset();
  idleTimer.reset();
  wake.wake();
}

namespace {

// Looks at an exchange when its idle limit would pass: it fails when no
// byte came meanwhile and the reader was not holding the body back.
void armIdle(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point at) {
  t->idleTimer->expires_at(at);
  t->idleTimer->async_wait([weak = std::weak_ptr<Transfer>(t)](const boost::system::error_code& ec) {
    if (ec) return;
    auto tr = weak.lock();
    if (!tr || tr->ended()) return;
    auto now = std::chrono::steady_clock::now();
    if (tr->paused || tr->held) tr->lastByte = now;  // our own pause is not the server's silence
    if (now - tr->lastByte >= tr->idleLimit) return tr->abort(Transfer::Stop::Idle);
    armIdle(tr, tr->lastByte + tr->idleLimit);
  });
}

}  // namespace

Transfer::~Transfer() {
  if (multi) {
    multi->remove(*this);
    multi->giveHandle(easy);
  }
}

namespace {

// Called by curl with one whole header line of any response, status lines
// included, and the empty line that ends each header block.
std::size_t headerCallback(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (x->traffic) x->traffic->received += len;
  if (x->idleTimer) x->lastByte = std::chrono::steady_clock::now();
  if (x->haveFinal) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    x->current = parseStatusLine(line);
    x->haveCurrent = true;
    return len;
  }
  if (!x->haveCurrent) return len;
  if (line.empty()) {
    if (x->currentIsFinal()) x->finish();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->current.headers.empty()) {
    // A folded continuation of the previous header's value.
    auto& v = x->current.headers.back().value;
    v.push_back(' ');
    v.append(trimSpace(line));
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->current.headers.push_back(
      Header{std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))});
  return len;
}

std::size_t bodyCallback(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (x->traffic) x->traffic->received += len;
  if (x->idleTimer) x->lastByte = std::chrono::steady_clock::now();
  if (!x->haveFinal) {
    // The body of a redirect that curl follows is skipped by curl; anything
    // else before an end of headers was seen belongs to the final response.
    if (x->haveCurrent && !x->currentIsFinal()) return len;
    x->finish();
  }
  if (x->ended()) return kWriteAbort;
  if (len == 0) return len;
  if (x->reading && x->consumer && !x->held) {
    // Straight to the consumer (nothing is pending while it is not held).
    if (!x->consumer(std::string_view(data, len))) {
      x->held = true;
      x->wake.wake();
    }
    return len;
  }
  if (!x->reading || (!x->pending.empty() && x->pending.size() + len > kMaxPending)) {
    // The reader has not asked for the body yet, or is behind: curl keeps
    // this piece and offers it again once the transfer is resumed.
    x->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  x->pending.append(data, len);
  x->wake.wake();
  return len;
}

}  // namespace

// ---- Body

Body::Body(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;  // the transfer leaves the multi handle when it goes

const Response& Body::response() const { return t_->final; }

void Body::stop() {
  if (t_ && !t_->ended()) t_->abort(Transfer::Stop::Finished);
}

void Body::setConsumer(std::function<bool(std::string_view)> consume) { t_->consumer = std::move(consume); }

Task<Result<bool>> Body::waitHeld() {
  Transfer& t = *t_;
  t.reading = true;
  for (;;) {
    if (t.held) co_return true;
    if (t.ended() && t.pending.empty()) {
      if (auto e = t.error()) co_return Unexpected(std::move(*e));
      co_return false;
    }
    t.resume();
    if (!t.held && !t.ended()) co_await t.wake.wait();
  }
}

void Body::release() {
  Transfer& t = *t_;
  if (!t.held) return;
  t.held = false;
  if (!t.pending.empty()) {
    t.piece.clear();
    t.piece.swap(t.pending);
    if (!t.consumer(t.piece)) {
      t.held = true;
      return;
    }
  }
  t.resume();  // what curl kept arrives here, through the consumer
}

Task<Result<std::string_view>> Body::next() {
  Transfer& t = *t_;
  t.reading = true;
  for (;;) {
    if (!t.pending.empty()) {
      t.piece.clear();
      t.piece.swap(t.pending);
      t.resume();
      co_return std::string_view(t.piece);
    }
    if (t.ended()) {
      if (auto e = t.error()) co_return Unexpected(std::move(*e));
      co_return std::string_view();
    }
    t.resume();
    if (t.pending.empty() && !t.ended()) co_await t.wake.wait();
  }
}

// ---- Client

Client::Client(const Executor& ex, Options options)
    : multi_(std::make_shared<Multi>(ex)), options_(options) {}

Client::Client(const Client& sharing, Options options) : multi_(sharing.multi_), options_(options) {}

Client::~Client() = default;

const Executor& Client::executor() const { return multi_->executor(); }

namespace {

// Starts one exchange of req on the multi handle; the client's timeout ends
// it at deadline (when set).
Result<std::shared_ptr<Transfer>> startTransfer(const std::shared_ptr<Multi>& multi, const Options& options,
                                                const Ctx& ctx, const Request& req,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto t = std::make_shared<Transfer>(multi->executor());
  t->multi = multi;
  t->ctx = ctx;
  t->traffic = options.traffic;
  t->easy = multi->takeHandle();
  if (!t->easy) return Unexpected(Error("libcurl could not create a transfer handle"));
  t->url = req.url;
  t->method = req.method.empty() ? "GET" : req.method;
  t->body = req.body;

  // The request's headers, as given, and the suppression of curl's own
  // Expect: 100-continue and form Content-Type.
  bool listOk = true;
  for (const auto& h : req.headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    listOk = listOk && t->headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!findHeader(req.headers, "Expect")) listOk = listOk && t->headers.add("Expect:");
  const bool isGet = t->method == "GET";
  const bool isPost = t->method == "POST";
  const bool isHead = t->method == "HEAD";
  const bool emptyBodyMethod = isPost || t->method == "PUT" || t->method == "PATCH";
  const bool sendsBody = !isHead && (t->body.has_value() || emptyBodyMethod);
  if (sendsBody && !findHeader(req.headers, "Content-Type")) listOk = listOk && t->headers.add("Content-Type:");
  if (!listOk) return Unexpected(Error("out of memory building the request headers"));

  CURL* easy = t->easy;
  CURLcode setErr = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    CURLcode c = curl_easy_setopt(easy, opt, value);
    if (c != CURLE_OK && setErr == CURLE_OK) setErr = c;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // Client::open follows redirects itself
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // A cancelled name lookup does not wait for the resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_HEADERFUNCTION, &headerCallback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &bodyCallback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.get()));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(multi.get()));
  set(CURLOPT_HTTPHEADER, t->headers.list);
  if (!multi->caFile().empty()) set(CURLOPT_CAINFO, multi->caFile().c_str());
  if (!multi->caDir().empty()) set(CURLOPT_CAPATH, multi->caDir().c_str());
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));
  if (!options.reuseConnections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  static const char kEmpty[] = "";
  if (isHead) {
    set(CURLOPT_NOBODY, 1L);
  } else if (isGet && !t->body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (!isPost) set(CURLOPT_CUSTOMREQUEST, t->method.c_str());
    if (sendsBody) {
      const std::string* body = t->body ? &*t->body : nullptr;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    }
  }
  if (setErr != CURLE_OK) return Unexpected(Error(curl_easy_strerror(setErr)));

  // The context's end and the client's timeout end the exchange, with the
  // reader or without.
  const Executor& ex = multi->executor();
  Transfer* raw = t.get();
  t->watch = CtxWatch(ctx, ex, [raw] { raw->abort(Transfer::Stop::Context); });
  if (deadline) {
    t->timer.emplace(ex, *deadline);
    t->timer->async_wait([weak = std::weak_ptr<Transfer>(t)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto tr = weak.lock()) tr->abort(Transfer::Stop::Timeout);
    });
  }
  if (options.idleTimeout.count() > 0) {
    t->idleLimit = options.idleTimeout;
    t->lastByte = std::chrono::steady_clock::now();
    t->idleTimer.emplace(ex);
    armIdle(t, t->lastByte + t->idleLimit);
  }
  if (CURLMcode mc = multi->add(*t); mc != CURLM_OK) return Unexpected(Error(curl_multi_strerror(mc)));
  return t;
}

// scheme://host:port, lower-cased, with the scheme's port when none is
// given: the origin headers such as Authorization are kept to.
std::string originOf(std::string_view url) {
  auto u = parseUrl(url);
  if (!u) return std::string(url);
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  return u->scheme + "://" + lowerAscii(u->host) + ":" + port;
}

// A Location resolved against the URL it came from, by curl's URL parser.
std::optional<std::string> resolveReference(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string ref(location);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text = out;
  curl_free(out);
  return text;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops what is left of a redirect's body, so that its connection
// can carry the next request; a large one is cut off with its connection.
Task<void> discardBody(Body body) {
  constexpr std::size_t kMaxDiscard = 64 << 10;
  std::size_t seen = 0;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece || piece->empty()) co_return;
    seen += piece->size();
    if (seen > kMaxDiscard) co_return body.stop();
  }
}

}  // namespace

Task<Result<Body>> Client::open(const Ctx& ctx, const Request& req) const {
  const std::string prefix = methodOp(req.method) + " " + quote(redactPassword(req.url));
  auto failBefore = [&](Error e) { return Unexpected(e.wrap(prefix)); };

  std::string scheme = urlScheme(req.url);
  if (scheme != "http" && scheme != "https") {
    co_return failBefore(Error("unsupported protocol scheme " + quote(scheme)));
  }
  for (const auto& h : req.headers) {
    if (!validHeaderName(h.name)) co_return failBefore(Error("invalid header field name " + quote(h.name)));
    if (!validHeaderValue(h.value)) co_return failBefore(Error("invalid header field value for " + quote(h.name)));
  }
  if (!multi_->ok()) co_return failBefore(Error("libcurl could not create a multi handle"));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + options_.timeout;

  // Redirects are followed here rather than by curl: a redirect from https
  // to http is refused, and headers that belong to the first origin
  // (Authorization, Cookie and those the caller marks) go nowhere else.
  // Each hop sends the request given until a redirect needs another one.
  std::optional<Request> redirected;
  bool bodyDropped = false;
  for (int redirects = 0;; ++redirects) {
    if (auto e = ctx->err()) co_return failBefore(*e);
    const Request& hop = redirected ? *redirected : req;
    auto started = startTransfer(multi_, options_, ctx, hop, deadline);
    if (!started) co_return failBefore(std::move(started.error()));
    std::shared_ptr<Transfer> t = std::move(*started);
    while (!t->haveFinal && !t->ended()) co_await t->wake.wait();
    if (!t->haveFinal) {
      if (auto e = t->error()) co_return failBefore(std::move(*e));
      // A finished transfer whose header block never ended (or a HEAD-like
      // exchange without body callbacks): what was received is the response.
      if (!t->haveCurrent) co_return failBefore(Error("no response received"));
      t->finish();
    }
    const int status = t->final.status;
    auto location = findHeader(t->final.headers, "Location");
    if (!isRedirect(status) || !location || location->empty()) {
      co_return Body(std::move(t));  // nowhere to go: this is the answer
    }
    auto resolved = resolveReference(hop.url, *location);
    if (!resolved) co_return failBefore(Error("failed to parse Location header " + quote(*location)));
    std::string target = std::move(*resolved);
    if (redirects == kMaxRedirects) co_return failBefore(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    std::string nextScheme = urlScheme(target);
    if (nextScheme != "http" && nextScheme != "https") {
      co_return failBefore(Error("redirect to unsupported protocol scheme " + quote(nextScheme)));
    }
    if (urlScheme(hop.url) == "https" && nextScheme == "http") {
      co_return failBefore(Error("redirect from https to http refused"));
    }
    co_await discardBody(Body(std::move(t)));

    // 301 and 302 turn a POST into a GET, 303 turns everything but HEAD
    // into one; 307 and 308 repeat the request as it was.
    if (!redirected) redirected = req;
    Request& following = *redirected;
    const bool toGet = ((status == 301 || status == 302) && following.method == "POST") ||
                       (status == 303 && following.method != "GET" && following.method != "HEAD");
    if (toGet) {
      following.method = "GET";
      following.body.reset();
      bodyDropped = true;
    }
    const bool sameOrigin = originOf(target) == originOf(req.url);
    following.headers.clear();
    for (const auto& h : req.headers) {
      if (!sameOrigin && (h.originOnly || equalFoldAscii(h.name, "Authorization") || equalFoldAscii(h.name, "Cookie"))) {
        continue;
      }
      if (bodyDropped && (equalFoldAscii(h.name, "Content-Type") || equalFoldAscii(h.name, "Content-Length"))) {
        continue;
      }
      following.headers.push_back(h);
    }
    following.url = std::move(target);
  }
}

Task<Result<Response>> Client::send(const Ctx& ctx, const Request& req,
                                    std::function<bool(const Response&)> onResponse,
                                    std::function<bool(std::string_view)> onBody) const {
  auto body = co_await open(ctx, req);
  if (!body) co_return Unexpected(std::move(body.error()));
  if (onResponse && !onResponse(body->response())) {
    body->stop();
    co_return body->response();
  }
  for (;;) {
    auto piece = co_await body->next();
    if (!piece) co_return Unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    if (onBody && !onBody(*piece)) {
      body->stop();
      break;
    }
  }
  co_return body->response();
}

Task<Result<std::pair<Response, std::string>>> Client::fetch(const Ctx& ctx, const Request& req) const {
  std::string all;
  std::function<bool(std::string_view)> onBody = [&all](std::string_view piece) {
    all.append(piece);
    return true;
  };
  auto r = co_await send(ctx, req, nullptr, std::move(onBody));
  if (!r) co_return Unexpected(std::move(r.error()));
  co_return std::pair<Response, std::string>(std::move(*r), std::move(all));
}

}  // namespace tl::http
