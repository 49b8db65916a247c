// The simulated model service: POST /v1/chat/completions, answered as a
// stream of server-sent events ("data: {chunk}" lines, then "data: [DONE]")
// by a deterministic scripted agent that knows the sample market:
//
//   - when the last message is the user's and its text asks about routes,
//     positions, accounts, orders, order history (an order id), status,
//     market data (replay, quotes, prices) or topics (explore), and the
//     request offers the matching tool, it calls that tool: the call's id and
//     name, then its arguments in fragments, then finish_reason "tool_calls";
//   - when the last messages are tool results, it answers from them;
//   - otherwise it answers from the conversation: how many earlier messages
//     it sees, the first and the latest earlier question, the tools used;
//   - a user text that says "simulate an error" ends the stream with an
//     error event.
// Text is streamed word by word, with the configured delay between chunks;
// max_completion_tokens (or max_tokens) cuts the words, with finish_reason
// "length".
//
// Requests are checked as the real service checks them, and refused with
// {"error":{"message","type","param","code"}}: 401 without a bearer key; 400
// for a body that is not a chat request, a missing model or empty messages,
// an unknown role, a user, system or tool message without content, a tool
// call or tool without a name, a tool message that does not answer a call of
// the assistant message before it, an assistant message whose calls are not
// all answered, and a request that does not ask for a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sim/http_server.h"

namespace tl::sim {

class SimModel {
 public:
  struct Options {
    std::chrono::milliseconds wordDelay{0};  // between two chunks of an answer
    bool log = true;                         // one log line per request
  };

  explicit SimModel(Options options);

  // Answers one exchange whose target is under /v1/.
  void serve(HttpExchange& ex);

 private:
  const Options opt_;
  std::atomic<std::uint64_t> completions_{0};
};

}  // namespace tl::sim
