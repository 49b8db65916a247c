// Bus records: the envelope every bus message is, the command frames the
// service sends, and the payload of an agent request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace tl {

struct RoutingMeta {
  std::string shardKey;
  std::optional<bool> replayable;  // absent, true and false are distinct
};

struct AckMeta {
  std::string forId;
  std::string status;
  std::string reason;  // in the handshake reply: the connection id
};

struct ReplayMeta {
  std::string replayId;
  std::int64_t originalTs = 0;
};

struct Envelope {
  std::string id;
  std::string type;
  std::string version;
  std::int64_t ts = 0;  // nanoseconds since the Unix epoch
  std::int64_t seq = 0;
  std::string source;
  std::string topic;
  bool durable = false;
  std::int64_t ttl = 0;  // seconds
  std::map<std::string, json::Value> persistentMeta;
  std::optional<RoutingMeta> routing;
  json::Raw payload;
  std::optional<AckMeta> ack;
  std::map<std::string, std::string> explorerMeta;
  bool replayed = false;
  std::optional<tl::ReplayMeta> replayMeta;
};

struct ClientCmd {
  std::string cmd;  // "sub" or "pub"
  std::string topic;
  std::optional<Envelope> body;
};

struct AgentRequestPayload {
  std::string text;
  std::string model;
};

}  // namespace tl

template <>
struct tl::json::Shape<tl::RoutingMeta> {
  static constexpr Field<RoutingMeta> kFields[] = {
      field<&RoutingMeta::shardKey>("shard_key", kOmitEmpty),
      field<&RoutingMeta::replayable>("replayable", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::AckMeta> {
  static constexpr Field<AckMeta> kFields[] = {
      field<&AckMeta::forId>("for_id"),
      field<&AckMeta::status>("status"),
      field<&AckMeta::reason>("reason", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ReplayMeta> {
  static constexpr Field<ReplayMeta> kFields[] = {
      field<&ReplayMeta::replayId>("replay_id"),
      field<&ReplayMeta::originalTs>("original_ts"),
  };
};

template <>
struct tl::json::Shape<tl::Envelope> {
  static constexpr Field<Envelope> kFields[] = {
      field<&Envelope::id>("id"),
      field<&Envelope::type>("type"),
      field<&Envelope::version>("version"),
      field<&Envelope::ts>("ts"),
      field<&Envelope::seq>("seq", kOmitEmpty),
      field<&Envelope::source>("source"),
      field<&Envelope::topic>("topic"),
      field<&Envelope::durable>("durable", kOmitEmpty),
      field<&Envelope::ttl>("ttl", kOmitEmpty),
      field<&Envelope::persistentMeta>("persistent_meta", kOmitEmpty),
      field<&Envelope::routing>("routing", kOmitEmpty),
      field<&Envelope::payload>("payload"),
      field<&Envelope::ack>("ack", kOmitEmpty),
      field<&Envelope::explorerMeta>("explorer_meta", kOmitEmpty),
      field<&Envelope::replayed>("replayed", kOmitEmpty),
      field<&Envelope::replayMeta>("replay_meta", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ClientCmd> {
  static constexpr Field<ClientCmd> kFields[] = {
      field<&ClientCmd::cmd>("cmd"),
      field<&ClientCmd::topic>("topic", kOmitEmpty),
      field<&ClientCmd::body>("body", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::AgentRequestPayload> {
  static constexpr Field<AgentRequestPayload> kFields[] = {
      field<&AgentRequestPayload::text>("text"),
      field<&AgentRequestPayload::model>("model", kOmitEmpty),
  };
};
