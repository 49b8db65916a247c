#include "model/chunk_reader.h"

#include <utility>

#include "json/json.h"

namespace tl {

ChunkReader::ChunkReader(ChunkHandler onChunk)
    : onChunk_(std::move(onChunk)) {}

bool ChunkReader::feed(std::string_view bytes) {
  if (error_) return false;
  if (done_) return true;
  sse_.feed(bytes, [this](const SseEvent& e) { return event(e); });
  if (!error_ && sse_.error()) error_ = *sse_.error();
  return !error_;
}

bool ChunkReader::resume() {
  if (error_) return false;
  sse_.resume([this](const SseEvent& e) { return event(e); });
  if (!error_ && sse_.error()) error_ = *sse_.error();
  return !error_;
}

bool ChunkReader::event(const SseEvent& e) {
  if (e.data.starts_with("[DONE]")) {
    done_ = true;
    return false;  // stops the parser: what follows is read and ignored
  }
  // The chunk is reused: a member that is absent or null in this event
  // must not keep the value of the last one.
  chunk_.id.clear();
  chunk_.choices.clear();
  chunk_.error.reset();
  chunk_.usage.reset();
  auto r = json::decode(e.data, chunk_);
  if (chunk_.error.present() && chunk_.error.view() != "null") {
    error_ = Error("received error while streaming: " + streamErrorMessage(chunk_.error.view()));
    return false;
  }
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  if (onChunk_) onChunk_(chunk_);
  return true;
}

std::string streamErrorMessage(std::string_view raw) {
  json::Value v;
  if (json::decode(raw, v)) {
    if (v.isString()) return v.asString();
    if (v.isMap()) {
      const auto& m = v.asMap();
      auto it = m.find("message");
      if (it != m.end() && it->second.isString() && !it->second.asString().empty()) return it->second.asString();
    }
  }
  return std::string(raw);
}

}  // namespace tl
