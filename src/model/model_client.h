// The model service client: the streamed Chat Completions call with its
// retries.
//
// The call is a task on the loop over the process's HTTP client: the body
// is fed, piece by piece as it arrives, to a push parser (SseParser) whose
// events a ChunkReader turns into chunks, handed to the caller at once.
// Nothing holds the whole answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "http/http_client.h"
#include "model/chat_request.h"
#include "model/chunk_reader.h"
#include "model/model_observer.h"
#include "model/retry.h"

namespace tl {

// The retry policy (retry.h) is part of the options.
struct ModelClientOptions : RetryPolicy {
  // Sent as "Bearer KEY"; OPENAI_API_KEY is never read here: the configured
  // key always wins (the configuration applies that variable itself).
  std::string apiKey;
  // The API's base URL; empty: OPENAI_BASE_URL when set and not empty, else
  // "https://api.openai.com/v1/".
  std::string baseUrl;
  // The process's HTTP client (required).
  std::shared_ptr<http::Client> http;
  // Told how each call ended and why attempts were retried (it outlives
  // the client); null: nobody.
  ModelObserver* observer = nullptr;
};

// A streamed chat completion whose answer has begun. Its body is parsed as
// it arrives, inside the connection's read on the loop, and the chunks go to
// the handler given when the call was opened, with no task switch per piece
// while the caller has nothing to do.
class ChatStream {
 public:
  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&&) noexcept = default;

  // Reads the answer until it ends (false; after "[DONE]" the rest is read
  // and ignored) or until the chunk handler paused the stream (true; call
  // next() again once the caller has done what it must: reading goes on
  // right after that chunk). Fails with the transport's error, the
  // context's, or the stream's (see ChunkReader).
  Task<Result<bool>> next();
  // From inside the chunk handler: no chunk is handed over after this one
  // until next() is called again, and the body is not read meanwhile (its
  // connection, or its HTTP/2 stream's window, waits).
  void pause() { reader_->pause(); }

 private:
  friend class ModelClient;
  ChatStream(http::Body body, std::unique_ptr<ChunkReader> reader) : body_(std::move(body)), reader_(std::move(reader)) {}

  http::Body body_;
  std::unique_ptr<ChunkReader> reader_;
  bool started_ = false;
};

// The model service client. Created once and shared by every turn; its
// calls are tasks on the loop of its HTTP client and may run concurrently.
class ModelClient {
 public:
  // The key as configured; base URL, organisation and project from the
  // environment (OPENAI_BASE_URL, OPENAI_ORG_ID, OPENAI_PROJECT_ID), read now.
  ModelClient(std::string apiKey, std::shared_ptr<http::Client> http, ModelObserver* observer = nullptr);
  explicit ModelClient(ModelClientOptions options);

  // The URL of the Chat Completions operation: "chat/completions" under the
  // base URL, which counts as a directory whether or not it ends with "/".
  const std::string& endpoint() const { return endpoint_; }

  // Starts one streamed chat completion: POST with the request's body and
  // "stream":true, retried as shouldRetry and retryDelay say (never once the
  // context has ended; the wait ends with the context), until an answer
  // that is not retried arrives. Fails with the transport's error, the
  // context's, or "POST \"URL\": CODE STATUS-TEXT BODY" for a final status
  // of 400 and above; otherwise the stream is read with next(), each chunk
  // going to onChunk as soon as it has been read.
  Task<Result<ChatStream>> openChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                              ChunkReader::ChunkHandler onChunk) const;


 private:
  ModelClientOptions options_;
  std::shared_ptr<http::Client> http_;
  std::string endpoint_;
  std::string shownEndpoint_;  // quoted, with any password hidden: errors are logged and published
  http::Headers headers_;
};

// "chat/completions" joined to a base URL taken as a directory; a query or
// fragment of the base is dropped, as in resolving a relative reference.
std::string chatCompletionsUrl(std::string_view baseUrl);

}  // namespace tl
