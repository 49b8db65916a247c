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

class restClient;

struct exploreInput {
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
Task<Result<std::string>> callTool(const Ctx& ctx, const restClient& client, std::int64_t replayMaxLimit,
                                   std::string_view name, std::string_view input);

}  // namespace tl

template <>
struct tl::json::Shape<tl::exploreInput> {
  static constexpr Field<exploreInput> fields[] = {
      field<&exploreInput::Prefix>("prefix"),
      field<&exploreInput::Limit>("limit"),
      field<&exploreInput::Types>("types"),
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
