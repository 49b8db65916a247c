#include "model/stream.h"

#include <utility>
#include <vector>

namespace tl {

Task<Result<StreamResult>> stream(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                  TextSink onText) {
  // Each fragment is offered to the sink while its piece is parsed; those
  // it cannot take at once are kept, with all that follow them, and handed
  // over (the sink may wait) before the next piece is read.
  std::vector<std::string> fragments;
  StreamCollector collector([&](std::string_view text) {
    if (fragments.empty() && onText.offer && onText.offer(text)) return;
    if (onText.deliver) fragments.emplace_back(text);
  });
  ChunkReader::ChunkHandler onChunk = [&collector](const Chunk& chunk) { collector.add(chunk); };
  auto s = co_await client.openChatCompletion(ctx, request, std::move(onChunk));
  if (!s) co_return Unexpected(std::move(s.error()));
  std::function<bool()> busy = [&] { return !fragments.empty() || collector.error().has_value(); };
  for (;;) {
    auto more = co_await s->next(busy);
    for (auto& f : fragments) co_await onText.deliver(std::move(f));
    fragments.clear();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (collector.error()) co_return Unexpected(*collector.error());
    if (!*more) break;
  }
  collector.finish();
  co_return collector.take();
}

}  // namespace tl
