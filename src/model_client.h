// The model service client: the request records of a Chat Completions call,
// their JSON body, a reader of server-sent events, and the streamed call
// itself with its retries.
//
// The call is a task on the loop over the process's HTTP client: the body
// is fed, piece by piece as it arrives, to a push parser (SseParser) whose
// events a ChunkReader turns into chunks, handed to the caller at once.
// Nothing holds the whole answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "error.h"
#include "http_client.h"
#include "json/value.h"
#include "loop.h"
#include "stream.h"

namespace tl {

// ---------------------------------------------------------------------------
// Request records

enum class ChatRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view roleName(ChatRole role);

// One tool call of an assistant message.
struct ChatToolCall {
  std::string id;         // the call id the model service gave
  std::string name;       // the tool's name
  std::string arguments;  // the arguments as JSON text, exactly as received or stored

  bool operator==(const ChatToolCall&) const = default;
};

// One message of the conversation sent to the model.
struct ChatMessage {
  ChatRole role = ChatRole::User;
  // System, user and tool messages always have content (possibly empty; an
  // absent one is written as ""); an assistant message may lack it.
  // A text; a message rebuilt from stored history may hold it as the JSON
  // literal it was stored as, written out again as it stands.
  std::optional<json::Str> content;
  std::vector<ChatToolCall> toolCalls;  // assistant messages only
  std::string toolCallId;               // tool messages only: the call this answers

  static ChatMessage system(json::Str content);
  static ChatMessage user(json::Str content);
  static ChatMessage assistant(std::optional<json::Str> content, std::vector<ChatToolCall> toolCalls = {});
  static ChatMessage tool(std::string toolCallId, json::Str content);

  bool operator==(const ChatMessage&) const = default;
};

// One function tool offered to the model.
struct ChatToolDefinition {
  std::string name;
  std::string description;            // always sent, also when empty
  std::optional<json::Map> parameters;  // the input schema; absent: no "parameters" key

  bool operator==(const ChatToolDefinition&) const = default;
};

// The request of one round.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::int64_t maxCompletionTokens = 0;
  std::vector<ChatToolDefinition> tools;  // no "tools" key when empty

  bool operator==(const ChatRequest&) const = default;
};

// The JSON body of a Chat Completions call, compact and escaped by the
// service's JSON rules: "messages", "model", "max_completion_tokens",
// "tools" (only when there are tools) and, when stream is true, "stream":true
// last. Fails only when a tool's parameters hold a number JSON cannot carry.
Result<std::string> encodeChatRequest(const ChatRequest& request, bool stream = true);

// ---------------------------------------------------------------------------
// Server-sent events

// One dispatched event. The views are valid during the handler call only.
struct SseEvent {
  std::string_view type;         // the "event" field; "message" when none was given
  std::string_view data;         // the "data" lines joined with "\n"
  std::string_view lastEventId;  // the last "id" field seen so far
};

// A push parser for the event-stream format of the HTML standard: feed it
// the bytes of a stream in pieces of any size. Lines end with CR, LF or
// CRLF (also split across pieces); one leading byte order mark is dropped;
// lines starting with ":" are comments; "field: value" loses one space after
// the colon, a line without a colon is a field with an empty value; "data"
// lines are joined with LF; an empty line dispatches the event unless its
// data is empty; "event" sets the type of the next event, "id" the last
// event id (unless it holds a NUL), "retry" the reconnection time (digits
// only); other fields are ignored. At the end of the stream an unfinished
// event is dropped, not dispatched. Bytes are passed through as they are
// (the JSON decoder deals with invalid UTF-8).
//
// A line or an event (its data lines together) of more than kMaxSize bytes
// stops the parser with an error ("event stream: line over 8 MiB", "event
// stream: event over 8 MiB"), so that a peer cannot make it hold without end.
class SseParser {
 public:
  static constexpr std::size_t kMaxSize = 8 << 20;

  // Returns false to stop the parser: feed() then returns false at once and
  // ignores every later byte.
  using Handler = std::function<bool(const SseEvent&)>;

  explicit SseParser(Handler handler) : handler_(std::move(handler)) {}

  // Parses a piece; false when the handler stopped the parser.
  bool feed(std::string_view bytes);
  // The end of the stream: an unfinished line or event is dropped.
  void finish();

  bool stopped() const { return stopped_; }
  // Why the parser stopped on its own, if it did (a line or event too large).
  const std::optional<Error>& error() const { return error_; }
  const std::string& lastEventId() const { return lastEventId_; }
  // The last valid "retry" field, in milliseconds.
  std::optional<std::int64_t> retry() const { return retry_; }

 private:
  bool line(std::string_view l);
  bool dispatch();

  Handler handler_;
  std::string partial_;  // an unfinished line carried to the next piece
  std::string data_;
  std::string type_;
  std::string lastEventId_;
  std::optional<std::int64_t> retry_;
  std::string bom_;  // the first bytes, while they may still be a byte order mark
  bool bomDone_ = false;
  bool skipLf_ = false;  // the last piece ended with CR: a leading LF belongs to it
  bool stopped_ = false;
  std::optional<Error> error_;
};

// Turns the events of a streamed Chat Completions answer into chunks: data
// beginning with "[DONE]" ends the chunks (everything after it is ignored);
// data holding a non-null "error" member ends the stream with "received
// error while streaming: MESSAGE"; data that does not decode as a chunk ends
// it with the decoder's error. MESSAGE is the member's "message" text when
// the member is an object holding one (what the usual client libraries
// show), the member's text when it is a string, and its raw JSON otherwise.
// The event type is not looked at: every event's data is taken as a chunk.
class ChunkReader {
 public:
  // Called for each chunk, inside feed(); the chunk is reused after the
  // call returns.
  using ChunkHandler = std::function<void(const Chunk&)>;

  explicit ChunkReader(ChunkHandler onChunk);

  // Feeds a piece of the answer's body; false once the stream has failed
  // (error() says why). After "[DONE]" every piece is taken and ignored.
  bool feed(std::string_view bytes);
  // The end of the body.
  void finish() { sse_.finish(); }

  bool done() const { return done_; }
  const std::optional<Error>& error() const { return error_; }
  std::size_t chunks() const { return chunks_; }

 private:
  bool event(const SseEvent& e);

  ChunkHandler onChunk_;
  SseParser sse_;
  Chunk chunk_;
  std::optional<Error> error_;
  std::size_t chunks_ = 0;
  bool done_ = false;
};

// The text of an "error" member of a stream event (see ChunkReader).
std::string streamErrorMessage(std::string_view rawErrorMember);

// ---------------------------------------------------------------------------
// The client

struct ModelClientOptions {
  // Sent as "Bearer KEY"; OPENAI_API_KEY is never read here: the configured
  // key always wins (the configuration applies that variable itself).
  std::string apiKey;
  // The API's base URL; empty: OPENAI_BASE_URL when set and not empty, else
  // "https://api.openai.com/v1/".
  std::string baseUrl;
  // The process's HTTP client (required).
  std::shared_ptr<http::Client> http;
  // Retries after the first attempt, and the back-off when the answer names
  // no usable wait: initial × 2^retries so far, at most max, less a random
  // share of up to a quarter.
  int maxRetries = 2;
  std::chrono::milliseconds initialRetryDelay{500};
  std::chrono::milliseconds maxRetryDelay{8000};
};

// Whether an attempt is retried (retries left and the context alive aside):
// no response (null), "x-should-retry: true", or, unless that header is
// "false", status 408, 409, 429 or 500 and above.
bool shouldRetry(const http::Response* response);

// The wait before the next attempt: Retry-After-Ms (milliseconds) or else
// Retry-After (seconds, or an HTTP date against now), when the first of them
// that reads is from 0 up to below 60 seconds; otherwise the back-off of the
// options for retriesSoFar, less random (in [0, 1)) times a quarter.
std::chrono::nanoseconds retryDelay(const http::Headers* headers, int retriesSoFar, double random,
                                    std::chrono::system_clock::time_point now, const ModelClientOptions& options);

// A streamed chat completion whose answer has begun. Its body is parsed as
// it arrives, inside the transfer's progress on the loop, and the chunks go
// to the handler given when the call was opened, with no task switch per
// piece while the caller has nothing to do.
class ChatStream {
 public:
  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&&) noexcept = default;

  // Reads the answer until it ends (false; after "[DONE]" the rest is read
  // and ignored) or until busy() says, after a piece was parsed, that the
  // caller has work to do (true; call next() again when it is done). Fails
  // with the transport's error, the context's, or the stream's (see
  // ChunkReader).
  Task<Result<bool>> next(std::function<bool()> busy = {});

 private:
  friend class ModelClient;
  ChatStream(http::Body body, std::unique_ptr<ChunkReader> reader)
      : body_(std::move(body)), reader_(std::move(reader)), busy_(std::make_unique<std::function<bool()>>()) {}

  http::Body body_;
  std::unique_ptr<ChunkReader> reader_;
  std::unique_ptr<std::function<bool()>> busy_;  // stays in place for the consumer
  bool started_ = false;
};

// The model service client. Created once and shared by every turn; its
// calls are tasks on the loop of its HTTP client and may run concurrently.
class ModelClient {
 public:
  // The key as configured; base URL, organisation and project from the
  // environment (OPENAI_BASE_URL, OPENAI_ORG_ID, OPENAI_PROJECT_ID), read now.
  ModelClient(std::string apiKey, std::shared_ptr<http::Client> http);
  explicit ModelClient(ModelClientOptions options);

  // The URL of the Chat Completions operation: "chat/completions" under the
  // base URL, which counts as a directory whether or not it ends with "/".
  const std::string& endpoint() const { return endpoint_; }
  // The headers of every call, in the order sent.
  const http::Headers& headers() const { return headers_; }

  // Starts one streamed chat completion: POST with the request's body and
  // "stream":true, retried as shouldRetry and retryDelay say (never once the
  // context has ended; the wait ends with the context), until an answer
  // that is not retried arrives. Fails with the transport's error, the
  // context's, or "POST \"URL\": CODE STATUS-TEXT BODY" for a final status
  // of 400 and above; otherwise the stream is read with next(), each chunk
  // going to onChunk as soon as it has been read.
  Task<Result<ChatStream>> openChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                              ChunkReader::ChunkHandler onChunk) const;

  // The whole call: opens it and reads the stream to its end.
  Task<Result<void>> streamChatCompletion(const Ctx& ctx, const ChatRequest& request,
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
