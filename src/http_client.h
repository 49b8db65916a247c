// The process's HTTP client, over libcurl.
//
// One Client serves every thread. Connections are kept and reused across
// requests and threads; each exchange runs in the calling thread and ends
// promptly when its context ends.
//
// Errors read like those of the tools the model has seen before:
//   before the final response's headers:  Get "http://host/path": <cause>
//   while the body is read:               <cause>
// where the cause is "context canceled", "context deadline exceeded", the
// client timeout's "context deadline exceeded (Client.Timeout ...)" or
// curl's own words.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "error.h"

namespace tl::http {

struct Header {
  std::string name, value;
};
using Headers = std::vector<Header>;

// The value of the first header with this name, compared without regard to ASCII case.
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view statusText(int status);

struct Request {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;
  Headers headers;  // sent exactly as given
  // Absent: no body. POST, PUT and PATCH without a body declare
  // Content-Length: 0, other methods declare none.
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string statusText;  // the reason phrase; the standard one when the server sent none
  Headers headers;         // as received, in order
};

struct Options {
  // Limit for a whole exchange: connect, send, redirects and the whole body. 0: none.
  std::chrono::milliseconds timeout{0};
  // false: a fresh connection for each request, closed after it.
  bool reuseConnections = true;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Redirects are followed (at most 10).
  //
  // onResponse runs once, when the status and headers of the final response
  // have arrived; returning false ends the exchange without reading the body,
  // and send succeeds with that response. onBody runs for each piece of the
  // body as it arrives; returning false stops reading, and send succeeds.
  // Both run in the calling thread. Either may be empty.
  Result<Response> send(const Ctx& ctx, const Request& req,
                        const std::function<bool(const Response&)>& onResponse,
                        const std::function<bool(std::string_view)>& onBody);

  // One exchange with the whole body.
  Result<std::pair<Response, std::string>> fetch(const Ctx& ctx, const Request& req);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::http
