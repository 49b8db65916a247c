// One request and its answer inside the HTTP client: what the caller's
// Body, the pool and the connection that carries it share.
//
// The connection hands the answer over as it arrives: the head, then the
// body piece by piece to the one consumer, which says how much of each it
// took. A piece it takes only in part (or not at all, or a reader that has
// not started) holds the flow: the connection keeps the rest, the only
// copy, and offers it again, with what came after it, once the reader
// releases the hold. Every end (the body's, a failure, the context, a
// timer, the reader) comes once.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/http_client.h"

namespace tl::http {

class Exchange;

// What an exchange travels on: a connection, an HTTP/2 stream, or the
// pool's queue while it waits for one.
class Carrier {
 public:
  // The exchange can take body pieces again.
  virtual void resume(Exchange& ex) = 0;
  // The exchange ended before its answer did: carry nothing more of it.
  virtual void abandon(Exchange& ex) = 0;

 protected:
  ~Carrier() = default;
};

// Where a request goes: its origin, and how it is written there.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string host;       // name or address, IPv6 without brackets
  std::string port;       // always set
  std::string authority;  // host[:port] as the Host header gives it
  std::string path;       // path and query, "/" at least
};

// The request's method ("GET" when none is given).
inline std::string_view requestMethod(const Request& req) {
  return req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
}

// The fields of a request's head after the request line and Host, in
// order, one call of field(name, value) each: Accept when the request has
// none, its own headers as given, then the Content-Length it declares
// (POST, PUT and PATCH always do; HEAD never).
template <class Field>
void forEachRequestField(const Request& req, Field&& field) {
  const std::string_view method = requestMethod(req);
  if (!findHeader(req.headers, "Accept")) field(std::string_view("Accept"), std::string_view("*/*"));
  for (const auto& h : req.headers) field(std::string_view(h.name), std::string_view(h.value));
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if ((req.body || bodyMethod) && method != "HEAD" && !findHeader(req.headers, "Content-Length")) {
    field(std::string_view("Content-Length"), std::string_view(std::to_string(req.body ? req.body->size() : 0)));
  }
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stop { None, Finished, Failed, Context, Timeout, Idle, Reader };

  Exchange(const Executor& ex, Request request, Target target, Traffic* traffic);
  ~Exchange();

  const Request& request() const { return request_; }
  const Target& target() const { return target_; }

  // ---- The carrier's side

  void attach(Carrier* c) { carrier_ = c; }
  Carrier* carrier() const { return carrier_; }
  // What the carrier knows the exchange by (an HTTP/2 stream's id).
  void setTag(std::int64_t tag) { tag_ = tag; }
  std::int64_t tag() const { return tag_; }
  void gotHead(Response head);
  // Whether a piece of body may be handed over now.
  [[nodiscard]] bool canTake() const { return reading_ && !held_ && stop_ == Stop::None; }
  // Hands a piece over (only when canTake()); returns how much of it the
  // reader took. The rest is the carrier's to keep and offer again: the
  // reader holds until release().
  [[nodiscard]] std::size_t take(std::string_view piece);
  void received(std::size_t bytes);
  void sent(std::size_t bytes) {
    if (traffic_) traffic_->sent += bytes;
  }
  // The body has ended.
  void finish();
  // The exchange failed; unprocessed: the peer never saw the request, so it
  // may go again on another connection.
  void fail(Error why, bool unprocessed = false);
  [[nodiscard]] bool receivedAny() const { return receivedAny_; }

  // ---- The caller's side

  [[nodiscard]] bool haveHead() const { return haveHead_; }
  const Response& head() const { return head_; }
  [[nodiscard]] bool ended() const { return stop_ != Stop::None; }
  [[nodiscard]] bool unprocessed() const { return unprocessed_; }
  // Why it failed; nothing when it has not ended or ended well.
  [[nodiscard]] std::optional<Error> error() const;
  Wakeup& wake() { return wake_; }

  // Arms the context, the client's deadline and the idle limit.
  void arm(const Ctx& ctx, std::optional<Clock::time_point> deadline, std::chrono::milliseconds idleLimit);
  // Ends the exchange now (the reader's stop, the context, a timer).
  void abort(Stop why);

  // The body, pushed: see Body::Consumer.
  void setConsumer(Body::Consumer consume) { consumer_ = std::move(consume); }
  // Starts (or resumes) the flow of body pieces to the consumer.
  void startReading();
  [[nodiscard]] bool held() const { return held_; }
  void release();

 private:
  void armIdle(Clock::time_point at);

  Executor executor_;
  Request request_;
  Target target_;
  Traffic* traffic_;
  Carrier* carrier_ = nullptr;
  std::int64_t tag_ = 0;

  Response head_;
  bool haveHead_ = false;
  bool receivedAny_ = false;
  Stop stop_ = Stop::None;
  std::optional<Error> failure_;
  bool unprocessed_ = false;

  Body::Consumer consumer_;
  bool reading_ = false;
  bool held_ = false;

  Wakeup wake_;
  Ctx ctx_;
  CtxWatch watch_;
  std::optional<boost::asio::steady_timer> deadline_;
  std::chrono::milliseconds idleLimit_{0};
  Clock::time_point lastByte_;
  std::optional<boost::asio::steady_timer> idleTimer_;
};

}  // namespace tl::http
