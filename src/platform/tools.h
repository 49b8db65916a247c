// The tools the model may call: eight read-only queries against the
// platform's REST API, each answered with indented JSON text.
#pragma once

#include <cstddef>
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
// client's error; on success the answer as indented JSON. An answer whose
// text, raw or indented, is over maxOutput bytes fails with "output of N
// bytes is over the limit of M bytes for a tool result; ask for less" (its
// raw text is not read past the bound; N is then its declared length, or
// what arrived before the read stopped).
[[nodiscard]] Task<Result<std::string>> callTool(const Ctx& ctx, const RestClient& client, std::int64_t replayMaxLimit,
                                                 std::string_view name, std::string_view input,
                                                 std::size_t maxOutput = SIZE_MAX);

}  // namespace tl::platform
