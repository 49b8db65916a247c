#include "model/run_completion.h"

#include <utility>

namespace tl::model {

Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                        FragmentSink sink) {
  // Each fragment is offered to the sink as its chunk is read, from inside
  // the connection's read. One the sink cannot take leaves its chunk in the
  // connection, which reads nothing more of the answer until the sink has
  // room and the chunk is read again.
  AnswerReader reader([&sink](std::string_view fragment) { return !sink.offer || sink.offer(fragment); });
  auto body = co_await client.openChatCompletion(ctx, request, reader);
  if (!body) co_return Unexpected(std::move(body.error()));
  for (;;) {
    auto more = co_await body->read();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) break;
    co_await sink.room();
    // A wait the context cut short: the answer is not read on.
    if (auto e = ctx->err()) co_return Unexpected(std::move(*e));
  }
  co_return reader.take();
}

}  // namespace tl::model
