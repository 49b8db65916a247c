// A fake model service: the streamed Chat Completions operation on a
// loopback HttpServer. Each request takes the next scripted answer, in
// order: a stream of server-sent events (pieces of bytes, each after an
// optional delay, then an end, a hang or a cut connection), an error answer
// (status, headers, body), a closed connection without any answer, or
// silence until the client goes. Every request is recorded: method, target,
// headers and body. When the script runs out the answer is a 500.
//
// Helpers build the chunk JSON the real service sends: text fragments,
// tool-call fragments, refusals, finish reasons and usage chunks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_server.h"

namespace tl::sim {

class FakeModel {
 public:
  // One write of a streamed answer, sent after the delay.
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

  struct Answer {
    enum class Kind {
      Stream,   // status 200, text/event-stream, the pieces
      Whole,    // status, headers and body in one response
      Abort,    // the connection is closed before any answer
      Silence,  // nothing is sent until the client goes
    };
    // What a streamed answer does after its last piece (Hang also applies
    // to a whole answer: after it, the connection is watched until the
    // client closes it, which counts as a client gone).
    enum class Then {
      End,   // ends the body properly
      Hang,  // sends nothing more until the client goes
      Cut,   // closes the connection in the middle of the body
    };

    Kind kind = Kind::Stream;
    int status = 200;
    HeaderList headers;  // extra headers (a stream also gets its content type)
    std::string body;    // Whole only
    std::vector<Piece> pieces;
    Then then = Then::End;

    // A stream of chunks, each as "data: JSON\n\n", then "data: [DONE]\n\n"
    // unless done is false.
    static Answer chunks(const std::vector<std::string>& chunkJson, bool done = true);
    // A stream of raw pieces, sent as given.
    static Answer sse(std::vector<std::string> pieces);
    static Answer error(int status, std::string body, HeaderList headers = {});
    static Answer abort();
    static Answer silence();

    // Builders for the fields above.
    Answer&& withHeaders(HeaderList h) &&;
    Answer&& thenHang() &&;
    Answer&& thenCut() &&;
    // Waits before each piece (except the first) for the given time.
    Answer&& spaced(std::chrono::milliseconds d) &&;
  };

  // The completion id the chunk builders use when given none.
  static constexpr std::string_view kId = "chatcmpl-fake0001";

  // One chunk: {"id":..,"object":"chat.completion.chunk",...,"choices":[{"index":0,
  // "delta":DELTA,"logprobs":null,"finish_reason":FINISH or null}]}.
  static std::string chunk(std::string_view deltaJson, std::string_view finishReason = {},
                           std::string_view id = kId);
  // A text fragment: delta {"content":TEXT}.
  static std::string textChunk(std::string_view text, std::string_view finishReason = {}, std::string_view id = kId);
  // The first chunk of an answer: {"role":"assistant","content":"" or null,"refusal":null}.
  static std::string roleChunk(bool nullContent = false, std::string_view id = kId);
  // A tool-call fragment: delta {"tool_calls":[{"index":I,"id":..,"type":"function",
  // "function":{"name":..,"arguments":..}}]}; id, type and name only when callId is not empty.
  static std::string toolCallChunk(int index, std::string_view callId, std::string_view name,
                                   std::string_view arguments, std::string_view finishReason = {},
                                   std::string_view id = kId);
  // A refusal fragment: delta {"refusal":TEXT}.
  static std::string refusalChunk(std::string_view text, std::string_view id = kId);
  // The usual last chunk: an empty delta and the finish reason.
  static std::string finishChunk(std::string_view finishReason, std::string_view id = kId);
  // A chunk without choices, with token usage.
  static std::string usageChunk(std::string_view id = kId);
  // "data: DATA\n\n".
  static std::string event(std::string_view data);

  FakeModel();
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  // "http://127.0.0.1:PORT/v1/": the base URL to give the client.
  std::string baseUrl() const;
  // "http://127.0.0.1:PORT/v1/chat/completions".
  std::string endpoint() const;
  HttpServer& server() { return *server_; }

  // Answers for the next requests, in order.
  void push(Answer a);

  std::size_t requestCount() const;
  std::vector<HttpRequest> requests() const;
  // Waits until n requests have arrived; false after the limit.
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How many answers saw their client go before they ended (a hang, a
  // silence or a piece that could not be written).
  std::size_t clientsGone() const;
  bool waitClientsGone(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops the server (the destructor does it too).
  void stop();

 private:
  void handle(HttpExchange& ex);
  void noteGone();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<HttpRequest> requests_;
  std::size_t gone_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tl::sim
