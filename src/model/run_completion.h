// One streamed chat completion, run to its end: the call through the model
// client, its body read into a ModelAnswer, its text passed on as it
// arrives.
#pragma once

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

// Where runCompletion() sends each text fragment as it arrives. offer takes
// a fragment at once when it can (false when it cannot: the outbound queue
// is full, say); then the answer waits where it is until room() returns,
// and the fragment is offered again. An empty offer takes every fragment
// (they are only gathered into the answer); room must be set with offer.
struct FragmentSink {
  std::function<bool(std::string_view)> offer;
  std::function<Task<void>()> room;
};

// One streamed call: the request through the client, bound to the context;
// each text fragment goes to the sink as soon as the piece of the answer
// that holds it has been read. On failure only the error comes back;
// fragments already passed to the sink stay passed.
[[nodiscard]] Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client,
                                                      const ChatRequest& request, FragmentSink sink);

}  // namespace tl::model
