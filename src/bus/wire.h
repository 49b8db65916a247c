// Bus records: the envelope every bus message is, the command frames the
// service sends, and the payload of an agent request, with the hook the
// session hands each accepted request to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "json/json.h"

namespace tl::bus {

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
  std::optional<tl::bus::ReplayMeta> replayMeta;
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

// Called by the read loop for each accepted request, on the loop; it must
// return at once (the service's hook only starts a task).
using RequestHook = std::function<void(const Ctx&, const std::string& threadId, const AgentRequestPayload&)>;

}  // namespace tl::bus

template <>
struct tl::json::Shape<tl::bus::RoutingMeta> {
  static constexpr Field<bus::RoutingMeta> kFields[] = {
      field<&bus::RoutingMeta::shardKey>("shard_key", kOmitEmpty),
      field<&bus::RoutingMeta::replayable>("replayable", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::bus::AckMeta> {
  static constexpr Field<bus::AckMeta> kFields[] = {
      field<&bus::AckMeta::forId>("for_id"),
      field<&bus::AckMeta::status>("status"),
      field<&bus::AckMeta::reason>("reason", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::bus::ReplayMeta> {
  static constexpr Field<bus::ReplayMeta> kFields[] = {
      field<&bus::ReplayMeta::replayId>("replay_id"),
      field<&bus::ReplayMeta::originalTs>("original_ts"),
  };
};

template <>
struct tl::json::Shape<tl::bus::Envelope> {
  static constexpr Field<bus::Envelope> kFields[] = {
      field<&bus::Envelope::id>("id"),
      field<&bus::Envelope::type>("type"),
      field<&bus::Envelope::version>("version"),
      field<&bus::Envelope::ts>("ts"),
      field<&bus::Envelope::seq>("seq", kOmitEmpty),
      field<&bus::Envelope::source>("source"),
      field<&bus::Envelope::topic>("topic"),
      field<&bus::Envelope::durable>("durable", kOmitEmpty),
      field<&bus::Envelope::ttl>("ttl", kOmitEmpty),
      field<&bus::Envelope::persistentMeta>("persistent_meta", kOmitEmpty),
      field<&bus::Envelope::routing>("routing", kOmitEmpty),
      field<&bus::Envelope::payload>("payload"),
      field<&bus::Envelope::ack>("ack", kOmitEmpty),
      field<&bus::Envelope::explorerMeta>("explorer_meta", kOmitEmpty),
      field<&bus::Envelope::replayed>("replayed", kOmitEmpty),
      field<&bus::Envelope::replayMeta>("replay_meta", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::bus::ClientCmd> {
  static constexpr Field<bus::ClientCmd> kFields[] = {
      field<&bus::ClientCmd::cmd>("cmd"),
      field<&bus::ClientCmd::topic>("topic", kOmitEmpty),
      field<&bus::ClientCmd::body>("body", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::bus::AgentRequestPayload> {
  static constexpr Field<bus::AgentRequestPayload> kFields[] = {
      field<&bus::AgentRequestPayload::text>("text"),
      field<&bus::AgentRequestPayload::model>("model", kOmitEmpty),
  };
};
