// The tools the model may call: eight read-only queries against the
// platform's REST API, each answered with indented JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "context.h"
#include "error.h"
#include "json/json.h"
#include "loop.h"

namespace tl {

class RestClient;

struct ExploreInput {
  std::string prefix;
  std::int64_t limit = 0;
  std::string types;  // comma-separated
};

struct openOrdersInput {
  std::string topic;
};

struct orderHistoryInput {
  std::string orderId;
};

// Runs one tool by name with the model's input: "unknown tool %q" for a
// name that is not one of the eight; the decoder's error for input that
// does not decode; "topic is required" / "order_id is required"; the REST
// client's error; on success the answer as indented JSON.
Task<Result<std::string>> callTool(const Ctx& ctx, const RestClient& client, std::int64_t replayMaxLimit,
                                   std::string_view name, std::string_view input);

}  // namespace tl

template <>
struct tl::json::Shape<tl::ExploreInput> {
  static constexpr Field<ExploreInput> kFields[] = {
      field<&ExploreInput::prefix>("prefix"),
      field<&ExploreInput::limit>("limit"),
      field<&ExploreInput::types>("types"),
  };
};

template <>
struct tl::json::Shape<tl::openOrdersInput> {
  static constexpr Field<openOrdersInput> kFields[] = {
      field<&openOrdersInput::topic>("topic"),
  };
};

template <>
struct tl::json::Shape<tl::orderHistoryInput> {
  static constexpr Field<orderHistoryInput> kFields[] = {
      field<&orderHistoryInput::orderId>("order_id"),
  };
};
