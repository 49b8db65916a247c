// The chunks of a streamed chat completion, as far as the service reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tl {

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

}  // namespace tl

template <>
struct tl::json::Shape<tl::ChunkFunction> {
  static constexpr Field<ChunkFunction> kFields[] = {
      field<&ChunkFunction::name>("name"),
      field<&ChunkFunction::arguments>("arguments"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkToolCall> {
  static constexpr Field<ChunkToolCall> kFields[] = {
      field<&ChunkToolCall::index>("index"),
      field<&ChunkToolCall::id>("id"),
      field<&ChunkToolCall::function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkDelta> {
  static constexpr Field<ChunkDelta> kFields[] = {
      field<&ChunkDelta::content>("content"),
      field<&ChunkDelta::refusal>("refusal"),
      field<&ChunkDelta::toolCalls>("tool_calls"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkChoice> {
  static constexpr Field<ChunkChoice> kFields[] = {
      field<&ChunkChoice::index>("index"),
      field<&ChunkChoice::delta>("delta"),
      field<&ChunkChoice::finishReason>("finish_reason"),
  };
};

template <>
struct tl::json::Shape<tl::Chunk> {
  static constexpr Field<Chunk> kFields[] = {
      field<&Chunk::id>("id"),
      field<&Chunk::choices>("choices"),
      field<&Chunk::usage>("usage"),
      field<&Chunk::error>("error"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkUsage> {
  static constexpr Field<ChunkUsage> kFields[] = {
      field<&ChunkUsage::promptTokens>("prompt_tokens"),
      field<&ChunkUsage::completionTokens>("completion_tokens"),
  };
};
