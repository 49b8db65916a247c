#include "http/http_client.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "http/exchange.h"
#include "http/pool.h"
#include "http/url.h"

namespace tl::http {

namespace {

constexpr int kMaxRedirects = 10;
// How many times a request the peer never processed goes again.
constexpr int kMaxUnprocessedRetries = 5;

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
  std::string_view code = rest.substr(0, sp);
  if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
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

// ---- Body

struct Body::State {
  std::shared_ptr<Exchange> ex;
  // Pulling: the next piece, taken from the connection, and the piece
  // handed out.
  bool pulling = false;
  std::string ready;
  std::string piece;
};

Body::Body(std::shared_ptr<Exchange> ex) : state_(std::make_shared<State>()) { state_->ex = std::move(ex); }
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;

Body::~Body() {
  if (state_ && state_->ex && !state_->ex->ended()) state_->ex->abort(Exchange::Stop::Reader);
}

const Response& Body::response() const { return state_->ex->head(); }

void Body::stop() {
  if (state_ && !state_->ex->ended()) state_->ex->abort(Exchange::Stop::Reader);
}

void Body::setConsumer(Consumer consume) { state_->ex->setConsumer(std::move(consume)); }

Task<Result<bool>> Body::waitHeld() {
  Exchange& ex = *state_->ex;
  ex.startReading();
  for (;;) {
    if (ex.held()) co_return true;
    if (ex.ended()) {
      if (auto e = ex.error()) co_return Unexpected(std::move(*e));
      co_return false;
    }
    co_await ex.wake().wait();
  }
}

void Body::release() { state_->ex->release(); }

Task<Result<std::string_view>> Body::next() {
  State& st = *state_;
  Exchange& ex = *st.ex;
  if (!st.pulling) {
    st.pulling = true;
    // One piece is taken ahead of the caller; the rest waits in the
    // connection.
    ex.setConsumer([&st](std::string_view piece) -> std::size_t {
      if (!st.ready.empty()) return 0;
      st.ready.assign(piece);
      st.ex->wake().wake();
      return piece.size();
    });
    ex.startReading();
  }
  for (;;) {
    if (!st.ready.empty()) {
      st.piece.clear();
      st.piece.swap(st.ready);
      ex.release();
      co_return std::string_view(st.piece);
    }
    if (ex.ended()) {
      if (auto e = ex.error()) co_return Unexpected(std::move(*e));
      co_return std::string_view();
    }
    co_await ex.wake().wait();
  }
}

// ---- Client

Client::Client(const Executor& ex, Options options) : pool_(std::make_shared<Pool>(ex)), options_(options) {}

Client::Client(const Client& sharing, Options options) : pool_(sharing.pool_), options_(options) {}

Client::~Client() = default;

const Executor& Client::executor() const { return pool_->executor(); }

std::size_t Client::connectionsOpen() const { return pool_->connectionsOpen(); }
std::size_t Client::dialsMade() const { return pool_->dialsMade(); }
std::size_t Client::sessionsResumed() const { return pool_->sessionsResumed(); }
std::size_t Client::originsKept() const { return pool_->originsKept(); }
std::size_t Client::sessionsKept() const { return pool_->sessionsKept(); }
void Client::setIdleLimit(std::chrono::milliseconds limit) { pool_->setIdleLimit(limit); }

namespace {

// Where a URL's request goes: its origin and the request-target.
Result<Target> targetOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return Unexpected(u.error());
  if (u->host.empty()) return fail("no Host in request URL");
  Target t;
  t.scheme = u->scheme;
  t.host = u->host;
  t.port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  t.authority = u->hostPort();
  t.path = u->path.empty() ? "/" : u->path;
  if (u->forceQuery || !u->rawQuery.empty()) t.path += "?" + u->rawQuery;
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

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops what is left of a redirect's body, so that its connection
// can carry the next request; a large one is cut off with its connection.
Task<void> discardBody(Body body) {
  constexpr std::size_t kMaxDiscard = 64 << 10;
  auto read = co_await readBounded(body, kMaxDiscard, [](std::string_view) { return true; });
  (void)read;  // a redirect's body is nobody's: how its read ended does not matter
}

// Where a redirect leads: its target, checked; the error text when it
// cannot be followed.
Result<std::string> redirectTarget(const std::string& from, std::string_view location, int redirects) {
  auto resolved = resolveReference(from, location);
  if (!resolved) return fail("failed to parse Location header {}", quote(location));
  std::string target = resolved->substr(0, resolved->find('#'));  // a fragment is not sent
  if (redirects == kMaxRedirects) return fail("stopped after {} redirects", kMaxRedirects);
  std::string nextScheme = urlScheme(target);
  if (nextScheme != "http" && nextScheme != "https") {
    return fail("redirect to unsupported protocol scheme {}", quote(nextScheme));
  }
  if (urlScheme(from) == "https" && nextScheme == "http") return fail("redirect from https to http refused");
  return target;
}

// The request a redirect asks for. 301 and 302 turn a POST into a GET,
// 303 turns everything but HEAD into one (without the body and its
// Content-Type); 307 and 308 repeat the request as it was. Headers that
// belong to the first origin (Authorization, Cookie and those the caller
// marks) go nowhere else.
void followRedirect(const Request& original, Request& following, int status, std::string target, bool& bodyDropped) {
  const bool toGet = ((status == 301 || status == 302) && following.method == "POST") ||
                     (status == 303 && following.method != "GET" && following.method != "HEAD");
  if (toGet) {
    following.method = "GET";
    following.body.reset();
    bodyDropped = true;
  }
  const bool sameOrigin = originOf(target) == originOf(original.url);
  following.headers.clear();
  for (const auto& h : original.headers) {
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

// A request the client will not send: its error, or nothing.
std::optional<Error> refusedRequest(const Request& req) {
  std::string scheme = urlScheme(req.url);
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme " + quote(scheme));
  for (const auto& h : req.headers) {
    if (!validHeaderName(h.name)) return Error("invalid header field name " + quote(h.name));
    if (!validHeaderValue(h.value)) return Error("invalid header field value for " + quote(h.name));
  }
  return std::nullopt;
}

}  // namespace

// One hop's exchange up to its answer's head; a request the peer never
// processed (refused by HTTP/2, or lost with a reused connection the peer
// had just closed) goes again on another connection.
Task<Result<std::shared_ptr<Exchange>>> Client::exchange(const Ctx& ctx, const Request& hop,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto where = targetOf(hop.url);
  if (!where) co_return Unexpected(std::move(where.error()));
  for (int attempt = 0;; ++attempt) {
    auto t = std::make_shared<Exchange>(pool_->executor(), hop, *where, options_.traffic);
    t->arm(ctx, deadline, options_.idleTimeout);
    pool_->submit(t, !options_.reuseConnections);
    while (!t->haveHead() && !t->ended()) co_await t->wake().wait();
    if (t->haveHead()) co_return t;
    if (t->unprocessed() && attempt < kMaxUnprocessedRetries && !ctx->done()) continue;
    if (auto e = t->error()) co_return Unexpected(std::move(*e));
    co_return fail("no response received");
  }
}

Task<Result<Body>> Client::open(const Ctx& ctx, const Request& req) const {
  const std::string prefix = methodOp(req.method) + " " + quote(redactPassword(req.url));
  auto failBefore = [&](Error e) { return Unexpected(e.wrap(prefix)); };
  if (auto refused = refusedRequest(req)) co_return failBefore(std::move(*refused));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + options_.timeout;

  // Redirects are followed here; the deadline spans them all. Each hop
  // sends the request given until a redirect needs another one.
  std::optional<Request> redirected;
  bool bodyDropped = false;
  for (int redirects = 0;; ++redirects) {
    if (auto e = ctx->err()) co_return failBefore(*e);
    const Request& hop = redirected ? *redirected : req;
    auto t = co_await exchange(ctx, hop, deadline);
    if (!t) co_return failBefore(std::move(t.error()));
    const int status = (*t)->head().status;
    auto location = findHeader((*t)->head().headers, "Location");
    if (!isRedirect(status) || !location || location->empty()) {
      co_return Body(std::move(*t));  // nowhere to go: this is the answer
    }
    auto target = redirectTarget(hop.url, *location, redirects);
    if (!target) co_return failBefore(std::move(target.error()));
    co_await discardBody(Body(std::move(*t)));
    if (!redirected) redirected = req;
    followRedirect(req, *redirected, status, std::move(*target), bodyDropped);
  }
}

Task<Result<BodyRead>> readBounded(Body& body, std::uint64_t limit,
                                   const std::function<bool(std::string_view)>& take) {
  BodyRead read;
  // Taking nothing holds the body: the read is over.
  body.setConsumer([&](std::string_view piece) -> std::size_t {
    read.received += piece.size();
    if (read.received > limit) {
      read.overLimit = true;
      return 0;
    }
    return take(piece) ? piece.size() : 0;
  });
  auto held = co_await body.waitHeld();
  if (!held) co_return Unexpected(std::move(held.error()));
  if (*held) body.stop();
  co_return read;
}

}  // namespace tl::http
