// One exchange with its whole body, for tests that look at what came back.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/http_client.h"

namespace tl::testing {

inline Task<Result<std::pair<http::Response, std::string>>> fetch(const http::Client& client, const Ctx& ctx,
                                                                  const http::Request& req) {
  std::string all;
  std::function<bool(std::string_view)> onBody = [&all](std::string_view piece) {
    all.append(piece);
    return true;
  };
  auto r = co_await client.send(ctx, req, nullptr, std::move(onBody));
  if (!r) co_return Unexpected(std::move(r.error()));
  co_return std::pair<http::Response, std::string>(std::move(*r), std::move(all));
}

}  // namespace tl::testing
