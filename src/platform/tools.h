// The tools the model may call: eight read-only queries against the
// platform's REST API, each answered with indented JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"

namespace tl::platform {

class RestClient;

// Runs one tool by name with the model's input: "unknown tool %q" for a
// name that is not one of the eight; the decoder's error for input that
// does not decode; "topic is required" / "order_id is required"; the REST
// client's error; on success the answer as indented JSON.
[[nodiscard]] Task<Result<std::string>> callTool(const Ctx& ctx, const RestClient& client, std::int64_t replayMaxLimit,
                                   std::string_view name, std::string_view input);

}  // namespace tl::platform
