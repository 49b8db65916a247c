// The model service client: the streamed Chat Completions call with its
// retries.
//
// The call is a task on the loop over the process's HTTP client: the body
// is fed, piece by piece as it arrives, to the caller's AnswerReader.
// Nothing holds the whole answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/http_client.h"
#include "model/answer_reader.h"
#include "model/chat_request.h"
#include "model/model_observer.h"
#include "model/retry.h"

namespace tl::model {

// The retry policy (retry.h) is part of the options.
struct ModelClientOptions : RetryPolicy {
  // Sent as "Bearer KEY".
  std::string apiKey;
  // The API's base URL; empty: "https://api.openai.com/v1/".
  std::string baseUrl;
  // Sent as OpenAI-Organization and OpenAI-Project; empty: not sent.
  std::string orgId;
  std::string projectId;
  // The process's HTTP client (required).
  std::shared_ptr<http::Client> http;
  // Told how each call ended and why attempts were retried (it outlives
  // the client); null: nobody.
  ModelObserver* observer = nullptr;
};

// The body of a streamed chat completion's answer, being read. Each piece
// goes to the AnswerReader given when the call was opened as it arrives,
// inside the connection's read on the loop, with no task switch per piece
// while the caller has nothing to do. The reader outlives this.
class CompletionBody {
 public:
  CompletionBody(CompletionBody&&) noexcept = default;
  CompletionBody& operator=(CompletionBody&&) noexcept = default;

  // Reads the body until it ends (false; the reader is finished: after
  // "[DONE]" the rest is read and ignored) or until the reader left a chunk
  // whose fragment onFragment (bool(std::string_view)) could not take
  // (true; call read() again once it can: reading goes on with that chunk;
  // meanwhile the rest of the body waits in its connection, or its HTTP/2
  // stream's window). The fragments go to onFragment from inside the
  // connection's read, with nothing between; it outlives the reads. Fails
  // with the transport's error, the context's, or the reader's.
  template <class OnFragment>
  [[nodiscard]] Task<Result<bool>> read(OnFragment& onFragment) {
    if (started_) return readOn();
    AnswerReader* reader = reader_;
    return start([reader, &onFragment](std::string_view piece) { return reader->feed(piece, onFragment); });
  }
  // The same with the reader's own handler.
  [[nodiscard]] Task<Result<bool>> read() {
    if (started_) return readOn();
    AnswerReader* reader = reader_;
    return start([reader](std::string_view piece) { return reader->feed(piece); });
  }

 private:
  friend class ModelClient;
  CompletionBody(http::Body body, AnswerReader& reader) : body_(std::move(body)), reader_(&reader) {}

  // The first read: the body's consumer is the reader; then the wait.
  [[nodiscard]] Task<Result<bool>> start(http::Body::Consumer consume);
  // A later read: the chunk that was left is offered again first.
  [[nodiscard]] Task<Result<bool>> readOn();
  // Until the body is held or ends.
  [[nodiscard]] Task<Result<bool>> wait();

  http::Body body_;
  AnswerReader* reader_;
  bool started_ = false;
};

class ModelClient {
 public:
  explicit ModelClient(ModelClientOptions options);

  // The URL of the Chat Completions operation: "chat/completions" under the
  // base URL, which counts as a directory whether or not it ends with "/".
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

  // Starts one streamed chat completion: POST with the request's body and
  // "stream":true, retried as shouldRetry and retryDelay say (never once the
  // context has ended; the wait ends with the context), until an answer
  // that is not retried arrives. Fails with the transport's error, the
  // context's, or "POST \"URL\": CODE STATUS-TEXT BODY" for a final status
  // of 400 and above; otherwise the body is read into reader with read().
  [[nodiscard]] Task<Result<CompletionBody>> openChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                                                AnswerReader& reader) const;

 private:
  ModelClientOptions options_;
  std::shared_ptr<http::Client> http_;
  std::string endpoint_;
  std::string shownEndpoint_;  // quoted, with any password hidden: errors are logged and published
  http::Headers headers_;
};

// "chat/completions" joined to a base URL taken as a directory; a query or
// fragment of the base is dropped, as in resolving a relative reference.
[[nodiscard]] std::string chatCompletionsUrl(std::string_view baseUrl);

}  // namespace tl::model
