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
  std::string ShardKey;
  std::optional<bool> Replayable;  // absent, true and false are distinct
};

struct AckMeta {
  std::string ForID;
  std::string Status;
  std::string Reason;  // in the handshake reply: the connection id
};

struct ReplayMeta {
  std::string ReplayID;
  std::int64_t OriginalTS = 0;
};

struct Envelope {
  std::string ID;
  std::string Type;
  std::string Version;
  std::int64_t TS = 0;  // nanoseconds since the Unix epoch
  std::int64_t Seq = 0;
  std::string Source;
  std::string Topic;
  bool Durable = false;
  std::int64_t TTL = 0;  // seconds
  std::map<std::string, json::Value> PersistentMeta;
  std::optional<RoutingMeta> Routing;
  json::Raw Payload;
  std::optional<AckMeta> Ack;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  std::optional<tl::ReplayMeta> ReplayMeta;
};

struct ClientCmd {
  std::string Cmd;  // "sub" or "pub"
  std::string Topic;
  std::optional<Envelope> Body;
};

struct AgentRequestPayload {
  std::string Text;
  std::string Model;
};

}  // namespace tl

template <>
struct tl::json::Shape<tl::RoutingMeta> {
  static constexpr Field<RoutingMeta> fields[] = {
      field<&RoutingMeta::ShardKey>("shard_key", omitEmpty),
      field<&RoutingMeta::Replayable>("replayable", omitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::AckMeta> {
  static constexpr Field<AckMeta> fields[] = {
      field<&AckMeta::ForID>("for_id"),
      field<&AckMeta::Status>("status"),
      field<&AckMeta::Reason>("reason", omitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ReplayMeta> {
  static constexpr Field<ReplayMeta> fields[] = {
      field<&ReplayMeta::ReplayID>("replay_id"),
      field<&ReplayMeta::OriginalTS>("original_ts"),
  };
};

template <>
struct tl::json::Shape<tl::Envelope> {
  static constexpr Field<Envelope> fields[] = {
      field<&Envelope::ID>("id"),
      field<&Envelope::Type>("type"),
      field<&Envelope::Version>("version"),
      field<&Envelope::TS>("ts"),
      field<&Envelope::Seq>("seq", omitEmpty),
      field<&Envelope::Source>("source"),
      field<&Envelope::Topic>("topic"),
      field<&Envelope::Durable>("durable", omitEmpty),
      field<&Envelope::TTL>("ttl", omitEmpty),
      field<&Envelope::PersistentMeta>("persistent_meta", omitEmpty),
      field<&Envelope::Routing>("routing", omitEmpty),
      field<&Envelope::Payload>("payload"),
      field<&Envelope::Ack>("ack", omitEmpty),
      field<&Envelope::ExplorerMeta>("explorer_meta", omitEmpty),
      field<&Envelope::Replayed>("replayed", omitEmpty),
      field<&Envelope::ReplayMeta>("replay_meta", omitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::ClientCmd> {
  static constexpr Field<ClientCmd> fields[] = {
      field<&ClientCmd::Cmd>("cmd"),
      field<&ClientCmd::Topic>("topic", omitEmpty),
      field<&ClientCmd::Body>("body", omitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::AgentRequestPayload> {
  static constexpr Field<AgentRequestPayload> fields[] = {
      field<&AgentRequestPayload::Text>("text"),
      field<&AgentRequestPayload::Model>("model", omitEmpty),
  };
};

#include <utility>
#include <vector>

namespace tl {

// The extra headers of the bus upgrade request: Authorization (only with a
// key), X-Service-Name and X-Protocol-Version (only with a name),
// X-Service-Cid (only with a connection id from an earlier handshake).
std::vector<std::pair<std::string, std::string>> ConnectHeaders(const std::string& apiKey, const std::string& name,
                                                                const std::string& cid);

}  // namespace tl
