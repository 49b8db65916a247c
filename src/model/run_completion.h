// One streamed chat completion, run to its end: the call through the model
// client, its body read into a ModelAnswer, its text passed on as it
// arrives.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "model/answer_reader.h"
#include "model/chat_request.h"
#include "model/model_client.h"

namespace tl::model {

// Where runCompletion() sends each text fragment as it arrives: any type
// with bool offer(std::string_view) and Task<void> room(). offer takes a
// fragment at once when it can (false when it cannot: the outbound queue
// is full, say); then the answer waits where it is until room() returns,
// and the fragment is offered again. offer is called from inside the
// connection's read, with no call through a type-erased function between.
template <class Sink>
concept FragmentSinkOf = requires(Sink& s, std::string_view f) {
  { s.offer(f) } -> std::convertible_to<bool>;
  { s.room() } -> std::same_as<Task<void>>;
};

// One streamed call: the request through the client, bound to the context;
// each text fragment goes to the sink as soon as the piece of the answer
// that holds it has been read. On failure only the error comes back;
// fragments already passed to the sink stay passed. The sink outlives the
// call.
template <FragmentSinkOf Sink>
[[nodiscard]] Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client,
                                                      const ChatRequest& request, Sink& sink) {
  // One fragment the sink cannot take leaves its chunk in the connection,
  // which reads nothing more of the answer until the sink has room and the
  // chunk is read again.
  AnswerReader reader;
  auto body = co_await client.openChatCompletion(ctx, request, reader);
  if (!body) co_return Unexpected(std::move(body.error()));
  auto offer = [&sink](std::string_view fragment) { return sink.offer(fragment); };
  for (;;) {
    auto more = co_await body->read(offer);
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) break;
    co_await sink.room();
    // A wait the context cut short: the answer is not read on.
    if (auto e = ctx->err()) co_return Unexpected(std::move(*e));
  }
  co_return reader.take();
}

// A sink of two functions, for callers that have them: an empty offer takes
// every fragment (they are only gathered into the answer); room must be set
// with offer.
struct FragmentSink {
  std::function<bool(std::string_view)> offer;
  std::function<Task<void>()> room;
};

// runCompletion with such a sink.
[[nodiscard]] Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client,
                                                      const ChatRequest& request, FragmentSink sink);

}  // namespace tl::model
