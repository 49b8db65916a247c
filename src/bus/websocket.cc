/*
 * Opens WebSocket connections and moves messages over them. dial makes a plan from the URL and the
 * proxy rules, gets a link, sends the upgrade request and checks the answer before it hands the
 * link to a WebSocket. From there the link drives onReceived, which splits bytes into frames,
 * answers control frames and queues messages for read, while writeAll gives masked frames to the
 * link and waits until the socket has taken them. A timeout, the peer's close and a local close
 * all meet in endWith, which keeps the first reason and wakes the waiters.
 */
#include "bus/websocket.h"

#include <array>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "http/dial.h"
#include "http/http_client.h"
#include "http/proxy.h"
#include "http/url.h"

namespace tl::bus::ws {

namespace {

using detail::Opcode;

// The longest upgrade answer head taken.
constexpr std::size_t kMaxUpgradeHead = 16 << 10;

// The link's words for its end, as the connection reports them.
Error connectionError(const Error& why) {
  std::string_view t = why.text();
  if (t == http::Link::kNotReading) return Error("the peer reads nothing: over 1 MiB unsent");
  if (t == http::Link::kTruncated) return Error("stream truncated", ErrorKind::EndOfInput);
  // Only the prefix goes, 6 characters here and 7 below; the kind is carried over so that callers
  // can still test it.
  if (t.starts_with("read: ")) return Error(std::string(t.substr(6)), why.kind());
  if (t.starts_with("write: ")) return Error(std::string(t.substr(7)), why.kind());
  return why;
}

// A refused connection in the words the bus's log has always used: the
// host as dialled (the proxy's when there is one), the reason alone.
Error dialError(const Error& e, const http::DialPlan& plan) {
  std::string_view t = e.text();
  const std::size_t at = t.find(": connect: ");
  // Without both marks this is some other failure, and it passes through as it came.
  if (!t.starts_with("dial tcp ") || at == std::string_view::npos) return e;
  const std::string& host = plan.proxy ? plan.proxy->host : plan.host;
  const std::string& port = plan.proxy ? plan.proxy->port : plan.port;
  return Error(fmt::format("dial tcp {}:{}: {}", host, port, t.substr(at + 11)), e.kind());
}

// The value of a field of an answer head; nothing when it has none.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
  // Starting at the first line break leaves the status line out. The loop ends at the last line
  // break of the head, and the first field of that name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFoldAscii(line.substr(0, colon), name)) {
      return trimAsciiSpace(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

// Whether a comma-separated field value holds the token.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Case and spaces around the token do not count: "keep-alive, Upgrade" holds "upgrade".
    if (equalFoldAscii(trimAsciiSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// SHA-1 (RFC 3174), for the handshake's one digest: the library that has
// it would be loaded and set up for a few dozen bytes.
std::array<unsigned char, 20> sha1(std::string_view text) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(text);
  // Padding fills the last 64-byte block: a 1 bit, zeros up to 56 bytes, then the length in bits
  // as 8 big-endian bytes. The handshake's 60 bytes grow to 61, then 120, then 128, which makes
  // two blocks, and the length written is 480.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>(bits >> (8 * i)));
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t at = 0; at < m.size(); at += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(m.data() + at + 4 * i);
      w[i] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    // Stretches the block's 16 words to the 80 that the rounds use, one for each.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's old value, and t was computed
      // before any of them moved.
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<unsigned char, 20> out{};
  // The words leave with their high byte first: byte 5 is h[1] shifted right by 16.
  for (int i = 0; i < 20; ++i) out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// The Sec-WebSocket-Accept a server must answer key with.
std::string acceptFor(const std::string& key) {
  // RFC 6455 fixes this GUID. The key goes in as its base64 text, not as the 16 bytes behind it.
  const auto digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The upgrade answer's verdict: nothing when it accepts key.
std::optional<Error> checkUpgrade(std::string_view head, const std::string& key) {
  auto handshakeError = [](std::string_view what) { return Error("websocket: the WebSocket handshake " + std::string(what)); };
  if (!head.starts_with("HTTP/1.1 ")) return handshakeError("was not HTTP/1.1");
  http::Response r = http::parseStatusLine(head.substr(0, head.find("\r\n")));
  // The status is judged before the fields, so a refusal such as 403 reaches the caller with its
  // code and not as a complaint about a missing field.
  if (r.status != 101) {
    std::string reason = r.statusText.empty() ? std::string(http::statusText(r.status)) : r.statusText;
    return Error(fmt::format("websocket: bad handshake ({} {})", r.status, reason), ErrorKind::HttpStatus, r.status);
  }
  auto connection = field(head, "Connection");
  if (!connection) return handshakeError("Connection field is missing");
  if (!hasToken(*connection, "upgrade")) return handshakeError("Connection field is missing the upgrade token");
  auto upgrade = field(head, "Upgrade");
  if (!upgrade) return handshakeError("Upgrade field is missing");
  if (!hasToken(*upgrade, "websocket")) return handshakeError("Upgrade field is missing the websocket token");
  auto accept = field(head, "Sec-WebSocket-Accept");
  if (!accept) return handshakeError("Sec-WebSocket-Accept field is missing");
  // Compared exactly, unlike the tokens above, because case carries meaning in base64.
  if (*accept != acceptFor(key)) return handshakeError("Sec-WebSocket-Accept field is invalid");
  return std::nullopt;
}

// The upgrade request, its fields in the order the bus has always seen.
std::string upgradeRequest(const http::Url& u, const Headers& extra, const std::string& key) {
  // A request line needs a target, so a URL without a path asks for "/".
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.rawQuery.empty()) target += "?" + u.rawQuery;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u.hostPort() +
                    "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : extra) req.append(name).append(": ").append(value).append("\r\n");
  // The empty line ends the head; without it the server would wait for more fields.
  return req + "\r\n";
}

}  // namespace

// ---- The connection

WebSocket::WebSocket(std::unique_ptr<http::Link> link)
    : link_(std::move(link)),
      readable_(link_->executor()),
      writable_(link_->executor()),
      ended_(link_->executor()),
      watchdog_(
          link_->executor(), [this] { return link_->taken(); },
          [this] { endWith(Error("i/o timeout", ErrorKind::DeadlineExceeded)); }) {
  // Every member is built by now, so the link may call back from here on.
  link_->serve(this);
}

WebSocket::~WebSocket() {
  // This does not go through endWith, so no waiter is woken: no read, write or graceful close may
  // still be under way when the object goes.
  watchdog_.cancel();
  link_->close();
}

// One call may bring several frames or only part of one, so the loop runs until the reader has no
// whole frame left. Messages queued before a failure or a close frame stay in the queue for read
// to hand out.
void WebSocket::onReceived(std::string_view bytes) {
  reader_.append(bytes);
  for (;;) {
    auto frame = reader_.next();
    if (!frame) {
      // The peer broke the protocol: it is told why, as far as the socket
      // takes it now.
      sendControl(Opcode::Close, detail::closePayload(reader_.failureCloseCode()));
      return endWith(frame.error());
    }
    if (!*frame) break;
    switch ((*frame)->op) {
      case Opcode::Ping:
        sendControl(Opcode::Pong, (*frame)->payload);
        break;
      case Opcode::Close: {
        const auto& f = **frame;
        // Answered with the same code and reason, unless ours went first.
        sendControl(Opcode::Close, f.payload);
        std::string why = fmt::format("websocket: close {}", f.closeCode);
        if (!f.reason.empty()) why += ": " + f.reason;
        return endWith(Error(std::move(why)));
      }
      case Opcode::Pong:
        break;
      default:
        if (closeSent_) break;  // the closing handshake reads on to the peer's close
        messages_.push_back(std::move((*frame)->payload));
        readable_.wake();
        break;
    }
  }
  // A message waits for its reader: the peer waits too.
  if (!messages_.empty() && !closeSent_) link_->setReading(false);
}

void WebSocket::onClosed(const Error& why) { endWith(connectionError(why)); }

void WebSocket::sendControl(Opcode op, std::string_view payload) {
  if (ended() || closeSent_) return;
  // Set ahead of the send, so that a later control frame stops at the test above; writeAll looks
  // at the same flag before it sends data.
  if (op == Opcode::Close) closeSent_ = true;
  std::string frame;
  detail::appendMaskedFrame(frame, op, payload, masks_.next());
  link_->send(frame);
}

void WebSocket::endWith(Error why) {
  // The first reason stays. A second call, such as a close after a timeout, changes nothing.
  if (ended()) return;
  // Stored before the link closes and the waiters wake, because ended() is what their loops test
  // and endedWith_ is what they return.
  endedWith_ = std::move(why);
  watchdog_.cancel();
  link_->close();
  readable_.wake();
  writable_.wake();
  ended_.wake();
}

Task<Result<std::string>> WebSocket::read(std::optional<Clock::time_point> deadline) {
  // Messages that came before the end are still handed out; only an empty queue makes the read
  // fail.
  if (messages_.empty() && ended()) co_return Unexpected(closedError());
  Ctx limit;
  CtxWatch watch;
  if (deadline) {
    limit = Context::withDeadline(Context::background(), *deadline, link_->executor());
    // A passed deadline ends the whole connection, not this read alone; the wait below then sees
    // ended() and returns the timeout.
    watch = CtxWatch(limit, link_->executor(), [this] { endWith(Error("i/o timeout", ErrorKind::DeadlineExceeded)); });
  }
  CancelGuard release(limit);
  // onReceived stops the link's reading when it leaves a message in the queue. With the queue
  // empty again, nothing more would arrive unless reading is turned back on.
  if (messages_.empty()) link_->setReading(true);
  while (messages_.empty() && !ended()) co_await readable_.wait();
  // If a message and the end both came during the wait, the message is returned, and the next read
  // tells of the end.
  if (messages_.empty()) co_return Unexpected(*endedWith_);
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  co_return message;
}

Task<Result<void>> WebSocket::write(std::string_view text, std::optional<Clock::duration> timeout) {
  // writeAll takes a span, so the copy must live in this coroutine until that call is done.
  std::string one[1] = {std::string(text)};
  std::size_t written = 0;
  co_return co_await writeAll(one, written, timeout);
}

Task<Result<void>> WebSocket::writeAll(std::span<const std::string> texts, std::size_t& written,
                                       std::optional<Clock::duration> eachTimeout) {
  written = 0;
  if (ended()) co_return Unexpected(closedError());
  if (texts.empty()) co_return Result<void>{};
  // No data frame may follow the close frame. written stays 0, so the caller knows that none of
  // these texts went out, and the reason returned is the one the connection ended with.
  if (closeSent_) {
    while (!ended()) co_await ended_.wait();
    co_return Unexpected(*endedWith_);
  }
  // The three lists are members that each run reuses, so a second run must not start before this
  // one has returned.
  run_.clear();
  runEnds_.clear();
  runSentAt_.clear();
  for (const std::string& t : texts) {
    // Frames lie back to back, each with a mask of its own. runEnds_ holds offsets into the run:
    // frames of 10 and 20 bytes give 10 and 30.
    detail::appendMaskedFrame(run_, Opcode::Text, t, masks_.next());
    runEnds_.push_back(run_.size());
  }
  // The run may wait unsent beside the link's own bound (TLS adds a little).
  link_->allowUnsent(run_.size() + run_.size() / 16 + 4096);
  link_->send(run_, runEnds_, runSentAt_);
  // The size is tested first, since back() needs a list that is not empty. The last frame's end is
  // enough, as the bytes go out in order.
  auto allTaken = [&] { return runSentAt_.size() == texts.size() && link_->taken() >= runSentAt_.back(); };
  if (!allTaken()) {
    // The watchdog runs only when the socket did not take everything at once. Its timeout comes
    // back as endWith, which wakes this wait.
    if (eachTimeout) watchdog_.start(*eachTimeout);
    while (!allTaken() && !ended()) co_await writable_.wait();
    watchdog_.finish();
  }
  // Takes back the extra room granted for this run, whether it was written or the connection
  // ended.
  link_->allowUnsent(0);
  // Counts the frames the socket took whole: with ends at 1000, 1500 and 2100 and 1700 bytes
  // taken, written is 2. A run taken in full succeeds even if the connection has ended since.
  for (std::uint64_t at : runSentAt_) {
    if (at > link_->taken()) break;
    ++written;
  }
  if (written == texts.size()) co_return Result<void>{};
  co_return Unexpected(ended() ? *endedWith_ : closedError());
}

Task<void> WebSocket::closeGracefully(Clock::time_point deadline) {
  if (ended()) co_return;
  Ctx limit = Context::withDeadline(Context::background(), deadline, link_->executor());
  CancelGuard release(limit);
  // At the deadline this closes the connection, which wakes the wait below; a peer that never
  // answers would otherwise hold the task.
  CtxWatch watch(limit, link_->executor(), [this] { close(); });
  // Sends nothing when a close frame has already gone; the wait for the peer is the same.
  sendControl(Opcode::Close, detail::closePayload(detail::kCloseGoingAway));
  // The peer's answer comes through the reads.
  link_->setReading(true);
  while (!ended()) co_await ended_.wait();
}

// When the connection has already ended, the earlier reason stays.
void WebSocket::close() { endWith(closedError()); }

// ---- The dial

std::string proxyFor(const std::string& scheme, const std::string& host, const std::string& port) {
  // The proxy rules are kept by HTTP scheme, so wss is looked up as https and anything else as
  // http.
  return http::proxyFor(scheme == "wss" ? "https" : "http", host, port);
}

Task<Result<std::unique_ptr<WebSocket>>> dial(const Ctx& ctx, const DialOptions& opts,
                                              std::shared_ptr<http::TlsContext>& tls) {
  auto u = http::parseUrl(opts.url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty()) {
    co_return fail("malformed ws or wss URL");
  }
  http::DialPlan plan;
  plan.tls = u->scheme == "wss";
  plan.host = u->host;
  plan.port = u->port.empty() ? (plan.tls ? "443" : "80") : u->port;
  plan.tunnel = true;
  if (std::string proxy = proxyFor(u->scheme, plan.host, plan.port); !proxy.empty()) {
    auto p = http::parseProxy(proxy);
    if (!p) co_return Unexpected(p.error());
    plan.proxy = std::move(*p);
  }

  const Executor ex = co_await boost::asio::this_coro::executor;
  // A context that has already ended fails here, before any connection is tried.
  if (ctx->done()) co_return Unexpected(*ctx->err());
  // The dial's whole limit: its end reads as a network timeout, the
  // caller's as the caller's.
  Ctx limit = Context::withTimeout(ctx, opts.timeout, ex);
  CancelGuard release(limit);
  // Once the limit has ended, the step's own error is only a symptom and is replaced. The caller's
  // context is asked first, so its reason wins when the timeout has passed as well.
  auto stepError = [&](const Error& e) {
    if (limit->done()) return ctx->done() ? *ctx->err() : Error("i/o timeout");
    return e;
  };
  auto link = co_await http::dialLink(limit, tls, plan);
  if (!link) co_return Unexpected(stepError(dialError(link.error(), plan)));

  // The key's 16 bytes need only be unpredictable to intermediaries, as
  // the masks are.
  detail::MaskKeys keys;
  // Four 4-byte keys fill the 16 bytes, which become 24 characters of base64.
  char nonce[16];
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t k = keys.next();
    std::memcpy(nonce + 4 * i, &k, 4);
  }
  const std::string key = base64Encode(std::string_view(nonce, sizeof nonce));
  auto sent = co_await (*link)->sendAll(limit, upgradeRequest(*u, opts.headers, key));
  if (!sent) co_return Unexpected(stepError(connectionError(sent.error()).wrap("websocket")));
  auto head = co_await (*link)->readHead(limit, kMaxUpgradeHead);
  if (!head) {
    // A peer that hangs up before its head is complete gets plain words here; this test comes
    // first because connectionError would word some of these ends differently.
    Error why = head.error().is(ErrorKind::EndOfInput) ? Error("end of stream") : connectionError(head.error());
    co_return Unexpected(stepError(why.wrap("websocket")));
  }
  if (auto refused = checkUpgrade(*head, key)) co_return Unexpected(stepError(*refused));
  // A cancellation that raced with success still ends the dial.
  if (limit->done()) co_return Unexpected(stepError(Error("websocket: dial abandoned")));
  // The link changes owner only here. On a failed return above it still belongs to this task and
  // goes with it.
  co_return std::make_unique<WebSocket>(std::move(*link));
}

Task<Result<std::unique_ptr<WebSocket>>> dial(const Ctx& ctx, const DialOptions& opts) {
  std::shared_ptr<http::TlsContext> tls;
  co_return co_await dial(ctx, opts, tls);
}

}  // namespace tl::bus::ws
