#include "http_client.h"

#include "ascii.h"
#include "url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "format.h"

namespace tl::http {

namespace {

// Idle transfer slots kept for reuse; more are closed when they come back.
constexpr std::size_t kMaxIdleSlots = 32;
constexpr long kMaxRedirects = 10;
// The longest a transfer waits in curl_multi_poll before looking at its
// context again. The context's end wakes the poll at once and the client
// timeout bounds each wait, so this is only a backstop.
constexpr int kMaxPollMs = 5000;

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

// The scheme of a URL, lower-cased: the leading letters, digits, '+', '-'
// and '.' (starting with a letter) before a colon; empty when there is none.
std::string urlScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (other && i > 0) continue;
    if (c == ':' && i > 0) {
      std::string s(url.substr(0, i));
      for (auto& ch : s) ch = lowerAscii(ch);
      return s;
    }
    return "";
  }
  return "";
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

// One transfer slot: a multi handle, which owns the connection cache, and
// the easy handle driven through it. Used by one request at a time.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What the context's end callback needs to wake a transfer: the multi
// handle, cleared under the mutex once the transfer no longer polls it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// The state of one exchange, seen by curl's header and body callbacks.
struct Exchange {
  const std::function<bool(const Response&)>* onResponse = nullptr;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  Response current;        // the response whose headers are being read
  bool haveCurrent = false;
  Response final;          // set once the final response's headers have arrived
  bool haveFinal = false;
  bool stopped = false;    // a callback asked to end the exchange: a success

  // A response that curl will not follow further: not informational, and
  // not a 3xx with a non-empty Location (curl follows every one of those,
  // or fails when the redirect limit is reached).
  bool currentIsFinal() const {
    int s = current.status;
    if (s >= 100 && s < 200) return false;
    if (s >= 300 && s < 400) {
      auto location = findHeader(current.headers, "Location");
      if (location && !location->empty()) return false;
    }
    return true;
  }

  // Makes the current response the final one and hands it to onResponse;
  // false when onResponse asks to stop.
  bool finish() {
    final = std::move(current);
    current = Response{};
    haveCurrent = false;
    if (final.statusText.empty()) final.statusText = std::string(statusText(final.status));
    haveFinal = true;
    if (onResponse && *onResponse && !(*onResponse)(final)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

// Called by curl with one whole header line of any response, status lines
// included, and the empty line that ends each header block.
std::size_t headerCallback(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (x->haveFinal) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    x->current = Response{};
    x->haveCurrent = true;
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
    rest = trimSpace(rest);
    std::size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    int status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    x->current.status = status;
    if (sp != std::string_view::npos) x->current.statusText = std::string(trimSpace(rest.substr(sp + 1)));
    return len;
  }
  if (!x->haveCurrent) return len;
  if (line.empty()) {
    if (!x->currentIsFinal()) return len;
    return x->finish() ? len : 0;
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
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (!x->haveFinal) {
    // The body of a redirect that curl follows is skipped by curl; anything
    // else before an end of headers was seen belongs to the final response.
    if (x->haveCurrent && !x->currentIsFinal()) return len;
    if (!x->finish()) return kWriteAbort;
  }
  if (len == 0) return len;
  if (x->onBody && *x->onBody && !(*x->onBody)(std::string_view(data, len))) {
    x->stopped = true;
    return kWriteAbort;
  }
  return len;
}

// curl_slist owner.
struct SList {
  curl_slist* list = nullptr;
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

}  // namespace

std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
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

class Client::Impl {
 public:
  explicit Impl(Options o) : options(o) { globalInit(); }

  // An idle slot, or a new one; null when curl cannot make handles.
  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  // Takes a slot back after its transfer; its connections stay cached in
  // the multi handle. Closed instead when enough slots are idle.
  void give(std::unique_ptr<Slot> s) {
    curl_easy_reset(s->easy);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSlots) {
        idle_.push_back(std::move(s));
        return;
      }
    }
    // Enough are idle: this one closes here, outside the lock.
  }

  const Options options;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // most recently used last
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}
Client::~Client() = default;

Result<Response> Client::send(const Ctx& ctx, const Request& req,
                              const std::function<bool(const Response&)>& onResponse,
                              const std::function<bool(std::string_view)>& onBody) {
  const std::string prefix = methodOp(req.method) + " " + quote(redactPassword(req.url));
  auto failBefore = [&](Error e) { return Unexpected(e.wrap(prefix)); };

  std::string scheme = urlScheme(req.url);
  if (scheme != "http" && scheme != "https") {
    return failBefore(Error("unsupported protocol scheme " + quote(scheme)));
  }
  for (const auto& h : req.headers) {
    if (!validHeaderName(h.name)) return failBefore(Error("invalid header field name " + quote(h.name)));
    if (!validHeaderValue(h.value)) return failBefore(Error("invalid header field value for " + quote(h.name)));
  }
  if (auto e = ctx->err()) return failBefore(*e);

  std::optional<Context::Clock::time_point> timeoutAt;
  if (impl_->options.timeout.count() > 0) timeoutAt = Context::Clock::now() + impl_->options.timeout;

  auto slot = impl_->take();
  if (!slot) return failBefore(Error("libcurl could not create a transfer handle"));
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;

  Exchange x;
  x.onResponse = &onResponse;
  x.onBody = &onBody;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  // The request's headers, as given, and the suppression of curl's own
  // Expect: 100-continue and form Content-Type.
  SList headers;
  bool listOk = true;
  for (const auto& h : req.headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    listOk = listOk && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!findHeader(req.headers, "Expect")) listOk = listOk && headers.add("Expect:");

  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool isGet = method == "GET";
  const bool isPost = method == "POST";
  const bool isHead = method == "HEAD";
  const bool emptyBodyMethod = isPost || method == "PUT" || method == "PATCH";
  const bool sendsBody = !isHead && (req.body.has_value() || emptyBodyMethod);
  if (sendsBody && !findHeader(req.headers, "Content-Type")) listOk = listOk && headers.add("Content-Type:");
  if (!listOk) {
    impl_->give(std::move(slot));
    return failBefore(Error("out of memory building the request headers"));
  }

  CURLcode setErr = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    CURLcode c = curl_easy_setopt(easy, opt, value);
    if (c != CURLE_OK && setErr == CURLE_OK) setErr = c;
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // A cancelled name lookup does not wait for the resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_HEADERFUNCTION, &headerCallback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&x));
  set(CURLOPT_WRITEFUNCTION, &bodyCallback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&x));
  set(CURLOPT_HTTPHEADER, headers.list);
  if (!impl_->options.reuseConnections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  static const char kEmpty[] = "";
  if (isHead) {
    set(CURLOPT_NOBODY, 1L);
  } else if (isGet && !req.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // POST keeps curl's redirect rule (301, 302 and 303 turn it into a GET);
    // other methods are sent as given, also after a redirect.
    if (!isPost) set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (sendsBody) {
      const std::string* body = req.body ? &*req.body : nullptr;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    }
  }
  if (setErr != CURLE_OK) {
    impl_->give(std::move(slot));
    return failBefore(Error(curl_easy_strerror(setErr)));
  }

  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) {
    impl_->give(std::move(slot));
    return failBefore(Error(curl_multi_strerror(mc)));
  }

  // The context's end wakes the poll below.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  Context::CallbackId reg = ctx->onDone([waker] { waker->wake(); });

  enum class Stop { Finished, Context, Timeout, MultiError };
  Stop stop = Stop::Finished;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      stop = Stop::MultiError;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx->done()) {
      stop = Stop::Context;
      break;
    }
    int waitMs = kMaxPollMs;
    if (timeoutAt) {
      auto left = *timeoutAt - Context::Clock::now();
      if (left <= Context::Clock::duration::zero()) {
        stop = Stop::Timeout;
        break;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      waitMs = static_cast<int>(std::min<long long>(waitMs, ms));
    }
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      stop = Stop::MultiError;
      break;
    }
  }

  if (reg != 0) ctx->removeCallback(reg);
  waker->clear();  // after this, a callback that is running does not touch the handle
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(multi, easy);

  std::optional<Error> err;
  switch (stop) {
    case Stop::Finished:
      if (result == CURLE_OK || x.stopped) break;
      if (result == CURLE_TOO_MANY_REDIRECTS) {
        err = Error(fmt::format("stopped after {} redirects", kMaxRedirects));
      } else {
        err = Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
      }
      break;
    case Stop::Context:
      err = ctx->err().value_or(Context::canceledError());
      break;
    case Stop::Timeout:
      err = Error(x.haveFinal ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                              : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  ErrorKind::DeadlineExceeded);
      break;
    case Stop::MultiError:
      err = Error(curl_multi_strerror(mc));
      break;
  }
  impl_->give(std::move(slot));

  if (err) {
    if (x.haveFinal) return Unexpected(std::move(*err));
    return failBefore(std::move(*err));
  }
  if (!x.haveFinal) {
    // A finished transfer whose header block never ended (or a HEAD-like
    // exchange without body callbacks): what was received is the response.
    if (!x.haveCurrent) return failBefore(Error("no response received"));
    x.finish();
  }
  return x.final;
}

Result<std::pair<Response, std::string>> Client::fetch(const Ctx& ctx, const Request& req) {
  std::string body;
  auto r = send(ctx, req, nullptr, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!r) return Unexpected(r.error());
  return std::pair<Response, std::string>(std::move(*r), std::move(body));
}

}  // namespace tl::http
