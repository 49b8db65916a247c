// The chunks of a streamed chat completion, as far as the service reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tl {

struct ChunkFunction {
  std::string Name;
  std::string Arguments;
};

struct ChunkToolCall {
  std::int64_t Index = 0;
  std::string ID;
  ChunkFunction Function;
};

struct ChunkDelta {
  // A string, or absent/null: the difference matters to the classification.
  std::optional<std::string> Content;
  std::optional<std::string> Refusal;
  std::optional<std::vector<ChunkToolCall>> ToolCalls;
};

struct ChunkChoice {
  std::int64_t Index = 0;
  ChunkDelta Delta;
  std::string FinishReason;
};

struct Chunk {
  std::string ID;
  std::vector<ChunkChoice> Choices;
};

}  // namespace tl

template <>
struct tl::json::Shape<tl::ChunkFunction> {
  static constexpr Field<ChunkFunction> fields[] = {
      field<&ChunkFunction::Name>("name"),
      field<&ChunkFunction::Arguments>("arguments"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkToolCall> {
  static constexpr Field<ChunkToolCall> fields[] = {
      field<&ChunkToolCall::Index>("index"),
      field<&ChunkToolCall::ID>("id"),
      field<&ChunkToolCall::Function>("function"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkDelta> {
  static constexpr Field<ChunkDelta> fields[] = {
      field<&ChunkDelta::Content>("content"),
      field<&ChunkDelta::Refusal>("refusal"),
      field<&ChunkDelta::ToolCalls>("tool_calls"),
  };
};

template <>
struct tl::json::Shape<tl::ChunkChoice> {
  static constexpr Field<ChunkChoice> fields[] = {
      field<&ChunkChoice::Index>("index"),
      field<&ChunkChoice::Delta>("delta"),
      field<&ChunkChoice::FinishReason>("finish_reason"),
  };
};

template <>
struct tl::json::Shape<tl::Chunk> {
  static constexpr Field<Chunk> fields[] = {
      field<&Chunk::ID>("id"),
      field<&Chunk::Choices>("choices"),
  };
};
