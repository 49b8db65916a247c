/*
 * Adapts a sink of two std::function members to the runCompletion template, which does the work.
 */
#include "model/run_completion.h"

#include <utility>

namespace tl::model {

namespace {

struct FunctionSink {
  FragmentSink& s;
  bool offer(std::string_view fragment) { return !s.offer || s.offer(fragment); }
  Task<void> room() { return s.room(); }
};

}  // namespace

Task<Result<ModelAnswer>> runCompletion(const Ctx& ctx, const ModelClient& client, const ChatRequest& request,
                                        FragmentSink sink) {
  FunctionSink functions{sink};
  // functions lives in this coroutine's frame, so it outlives the call awaited here.
  auto answer = co_await runCompletion(ctx, client, request, functions);
  co_return answer;
}

}  // namespace tl::model
