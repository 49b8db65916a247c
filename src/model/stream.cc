#include "model/stream.h"

#include <utility>
#include <vector>

namespace tl {

Task<Result<StreamResult>> stream(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                  TextSink onText) {
  // Each fragment is offered to the sink as its chunk is read. One the sink
  // cannot take at once pauses the stream right after its chunk: it is
  // handed over (the sink may wait) and reading goes on from there. Nothing
  // is read meanwhile, so the fragments of one chunk are all there is.
  std::vector<std::string> pending;
  ChatStream* live = nullptr;
  StreamCollector collector([&](std::string_view text) {
    if (pending.empty() && onText.offer && onText.offer(text)) return;
    if (!onText.deliver) return;
    pending.emplace_back(text);
    live->pause();
  });
  ChunkReader::ChunkHandler onChunk = [&collector, &live](const Chunk& chunk) {
    collector.add(chunk);
    if (collector.error()) live->pause();
  };
  auto s = co_await client.openChatCompletion(ctx, request, std::move(onChunk));
  if (!s) co_return Unexpected(std::move(s.error()));
  live = &*s;
  for (;;) {
    auto more = co_await s->next();
    for (auto& f : pending) co_await onText.deliver(std::move(f));
    pending.clear();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (collector.error()) co_return Unexpected(*collector.error());
    if (!*more) break;
  }
  collector.finish();
  co_return collector.take();
}

}  // namespace tl
