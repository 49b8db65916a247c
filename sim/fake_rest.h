// A fake platform REST API: a handler for an HttpServer, so that it shares
// its port with the fake bus (which takes the upgrade requests).
//
// Every endpoint answers by a script that a test can change at any time:
// a fixed reply (status, headers, body or streamed pieces, a delay, or no
// answer at all), a queue of one-time replies, or a function of the request.
// Without a script an endpoint gives a plausible empty answer. Every request
// is recorded (method, target with query, headers, body) and tests can wait
// for requests to arrive.
//
// FakePlatform puts an HttpServer, a FakeBus and a FakeRest on one port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/fake_bus.h"
#include "sim/http_server.h"
#include "sim/rest_routes.h"

namespace tl::sim {


// What an endpoint answers.
struct RestReply {
  int status = 200;
  HeaderList headers;  // a Content-Type is added for a body when none is given
  std::string body;    // sent whole, with Content-Length
  // When not empty, the body is streamed instead (chunked), one piece at a
  // time, each flushed; then the stream is ended as `ending` says.
  std::vector<std::string> pieces;
  enum class Ending {
    End,    // ends the stream
    Hold,   // never ends it: waits until the client leaves or the server stops
    Abort,  // closes the connection: a stream that breaks off
  } ending = Ending::End;
  // When set, these bytes are written as they are instead of any response;
  // the connection closes after them.
  std::optional<std::string> raw;
  // Waited before answering (ended early when the client leaves).
  std::chrono::milliseconds delay{0};
  // Never answer: wait until the client leaves or the server stops.
  bool silent = false;

  // A JSON body with a status.
  static RestReply json(std::string body, int status = 200);
  // A status with an optional body.
  static RestReply code(int status, std::string body = {});
  // A 200 answer streamed in pieces.
  static RestReply stream(std::vector<std::string> pieces, Ending ending = Ending::End);
  // No answer at all.
  static RestReply never();
};

// One request as the fake saw it.
struct RestRequest {
  Endpoint endpoint = Endpoint::Unknown;
  std::string thread;  // the thread id of the thread endpoints, unescaped
  HttpRequest http;    // method, target with query, headers as received, body
  bool clientLeft = false;  // the client went away while the fake held the request

  std::optional<std::string_view> header(std::string_view name) const { return http.header(name); }
};

class FakeRest {
 public:
  using Responder = std::function<RestReply(const RestRequest&)>;

  // The system prompt of the default agent-providers answer.
  static constexpr std::string_view kDefaultSystemPrompt = "You are the Tradeloom trading assistant.";

  FakeRest();
  FakeRest(const FakeRest&) = delete;
  FakeRest& operator=(const FakeRest&) = delete;

  // The handler to give an HttpServer; the FakeRest must outlive the server.
  HttpServer::Handler handler();
  // Answers one exchange (what the handler does).
  void serve(HttpExchange& ex);

  // The standing reply of an endpoint (replaces any responder).
  void set(Endpoint e, RestReply reply);
  // A function that makes the reply of an endpoint for each request.
  void setResponder(Endpoint e, Responder fn);
  // Replies used once each, in order, before the standing one.
  void push(Endpoint e, RestReply reply);
  // Back to the default replies; the record is kept.
  void reset();
  // Empties the record (long runs); later requests count from 0 again.
  void forget();

  // The reply an endpoint gives without a script.
  static RestReply defaultReply(Endpoint e);
  // The endpoint and thread id of a method and target.
  static Endpoint classify(std::string_view method, std::string_view target, std::string* thread = nullptr);

  // Requests seen so far, oldest first.
  std::vector<RestRequest> requests() const;
  std::vector<RestRequest> requests(Endpoint e) const;
  std::size_t count() const;
  // The last request, or the last one for an endpoint.
  std::optional<RestRequest> last() const;
  std::optional<RestRequest> last(Endpoint e) const;

  // Waits until n requests in all (or for an endpoint) have arrived.
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitRequests(Endpoint e, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the record satisfies pred (checked on every change).
  bool waitUntil(const std::function<bool(const std::vector<RestRequest>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the client of request i left while the fake held it.
  bool waitClientLeft(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Script {
    std::optional<RestReply> standing;
    Responder responder;
    std::deque<RestReply> once;
  };

  RestReply replyFor(const RestRequest& req);
  // i counts every request, forgotten ones included.
  void markLeft(std::size_t i);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<Endpoint, Script> scripts_;
  std::vector<RestRequest> seen_;
  std::size_t forgotten_ = 0;  // requests dropped from the front of the record
};

// A fake platform on one loopback port: the REST API and the bus.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Why the server could not listen, if it could not.
  const std::optional<Error>& error() const { return server_->error(); }
  std::uint16_t port() const { return server_->port(); }
  std::string httpUrl() const { return server_->baseUrl(); }  // "http://127.0.0.1:PORT"
  std::string wsUrl() const;                                   // "ws://127.0.0.1:PORT/ws"

  FakeRest& rest() { return rest_; }
  FakeBus& bus() { return bus_; }
  HttpServer& server() { return *server_; }

  // Stops the bus, then the server; the destructor does it too.
  void stop();

 private:
  FakeRest rest_;
  std::unique_ptr<HttpServer> server_;
  FakeBus bus_;
};

}  // namespace tl::sim
