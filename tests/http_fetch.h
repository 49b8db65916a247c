// Exchanges for tests: one through callbacks on the answer's head and each
// piece of its body, and one with its whole body, for tests that look at
// what came back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_client.h"

namespace tl::testing {

// onResponse runs once with the final answer's head; false ends the
// exchange without reading the body, and send succeeds with that answer.
// onBody runs for each piece of the body; false stops reading, and send
// succeeds. Either may be empty.
inline Task<Result<http::Response>> send(const http::Client& client, const Ctx& ctx, const http::Request& req,
                                         std::function<bool(const http::Response&)> onResponse,
                                         std::function<bool(std::string_view)> onBody) {
  auto body = co_await client.open(ctx, req);
  if (!body) co_return Unexpected(std::move(body.error()));
  http::Response resp = body->response();
  if (onResponse && !onResponse(resp)) {
    body->stop();
    co_return resp;
  }
  auto read = co_await http::readBounded(*body, UINT64_MAX, [&onBody](std::string_view p) { return !onBody || onBody(p); });
  if (!read) co_return Unexpected(std::move(read.error()));
  co_return resp;
}

inline Task<Result<std::pair<http::Response, std::string>>> fetch(const http::Client& client, const Ctx& ctx,
                                                                  const http::Request& req) {
  std::string all;
  std::function<bool(std::string_view)> onBody = [&all](std::string_view piece) {
    all.append(piece);
    return true;
  };
  auto r = co_await send(client, ctx, req, nullptr, std::move(onBody));
  if (!r) co_return Unexpected(std::move(r.error()));
  co_return std::pair<http::Response, std::string>(std::move(*r), std::move(all));
}

}  // namespace tl::testing
