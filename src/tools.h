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
  std::string Prefix;
  std::int64_t Limit = 0;
  std::string Types;  // comma-separated
};

struct openOrdersInput {
  std::string Topic;
};

struct orderHistoryInput {
  std::string OrderID;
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
  static constexpr Field<ExploreInput> fields[] = {
      field<&ExploreInput::Prefix>("prefix"),
      field<&ExploreInput::Limit>("limit"),
      field<&ExploreInput::Types>("types"),
  };
};

template <>
struct tl::json::Shape<tl::openOrdersInput> {
  static constexpr Field<openOrdersInput> fields[] = {
      field<&openOrdersInput::Topic>("topic"),
  };
};

template <>
struct tl::json::Shape<tl::orderHistoryInput> {
  static constexpr Field<orderHistoryInput> fields[] = {
      field<&orderHistoryInput::OrderID>("order_id"),
  };
};
