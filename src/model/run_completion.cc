#include "model/run_completion.h"

#include <utility>
#include <vector>

namespace tl::model {

Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                        FragmentSink sink) {
  // Each fragment is offered to the sink as its chunk is read. One the sink
  // cannot take at once pauses the reader right after its chunk: it is
  // handed over (the sink may wait) and reading goes on from there. Nothing
  // is read meanwhile, so the fragments of one chunk are all there is.
  std::vector<std::string> pending;
  AnswerReader reader([&pending, &sink](std::string_view fragment) {
    if (pending.empty() && sink.offer && sink.offer(fragment)) return true;
    if (!sink.deliver) return true;
    pending.emplace_back(fragment);
    return false;
  });
  auto body = co_await client.openChatCompletion(ctx, request, reader);
  if (!body) co_return Unexpected(std::move(body.error()));
  for (;;) {
    auto more = co_await body->read();
    for (auto& f : pending) co_await sink.deliver(std::move(f));
    pending.clear();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) break;
  }
  co_return reader.take();
}

}  // namespace tl::model
