// The chunks of a streamed chat completion, as far as the service reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tl::model {

struct ChunkFunction {
  std::string name;
  std::string arguments;
};

struct ChunkToolCall {
  std::int64_t index = 0;
  std::string id;
  ChunkFunction function;
};

struct ChunkDelta {
  // A string, or absent/null: the difference matters to the classification.
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<std::vector<ChunkToolCall>> toolCalls;
};

struct ChunkChoice {
  std::int64_t index = 0;
  ChunkDelta delta;
  std::string finishReason;
};

// The token counts of a request that asked for them.
struct ChunkUsage {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
};

struct Chunk {
  std::string id;
  std::vector<ChunkChoice> choices;
  // Token counts: in the last chunk (with no choices) when the request
  // asked for them, null in the others. Kept raw and read only by whoever
  // wants them, so that a server's odd counts never fail an answer.
  json::Raw usage;
  // The "error" member of an event that reports a failure instead of
  // carrying a chunk; absent (or the text "null") in a chunk.
  json::Raw error;
};

}  // namespace tl::model

template <>
struct tl::json::Shape<tl::model::ChunkFunction> {
  static constexpr Field<model::ChunkFunction> kFields[] = {
      field<&model::ChunkFunction::name>("name"),
      field<&model::ChunkFunction::arguments>("arguments"),
  };
};

template <>
struct tl::json::Shape<tl::model::ChunkToolCall> {
  static constexpr Field<model::ChunkToolCall> kFields[] = {
      field<&model::ChunkToolCall::index>("index"),
      field<&model::ChunkToolCall::id>("id"),
      field<&model::ChunkToolCall::function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::model::ChunkDelta> {
  static constexpr Field<model::ChunkDelta> kFields[] = {
      field<&model::ChunkDelta::content>("content"),
      field<&model::ChunkDelta::refusal>("refusal"),
      field<&model::ChunkDelta::toolCalls>("tool_calls"),
  };
};

template <>
struct tl::json::Shape<tl::model::ChunkChoice> {
  static constexpr Field<model::ChunkChoice> kFields[] = {
      field<&model::ChunkChoice::index>("index"),
      field<&model::ChunkChoice::delta>("delta"),
      field<&model::ChunkChoice::finishReason>("finish_reason"),
  };
};

template <>
struct tl::json::Shape<tl::model::Chunk> {
  static constexpr Field<model::Chunk> kFields[] = {
      field<&model::Chunk::id>("id"),
      field<&model::Chunk::choices>("choices"),
      field<&model::Chunk::usage>("usage"),
      field<&model::Chunk::error>("error"),
  };
};

template <>
struct tl::json::Shape<tl::model::ChunkUsage> {
  static constexpr Field<model::ChunkUsage> kFields[] = {
      field<&model::ChunkUsage::promptTokens>("prompt_tokens"),
      field<&model::ChunkUsage::completionTokens>("completion_tokens"),
  };
};
