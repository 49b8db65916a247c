#include "model/model_client.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>

#include "base/format.h"
#include "http/url.h"

namespace tl::model {

namespace {

double uniformRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1/";
// The body of an error answer is kept up to this size for the error text.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// A status code as the observer is told it ("429"), without an allocation.
class CodeText {
 public:
  explicit CodeText(int status) : end_(std::to_chars(digits_, digits_ + sizeof digits_, status).ptr) {}
  std::string_view view() const { return std::string_view(digits_, static_cast<std::size_t>(end_ - digits_)); }

 private:
  char digits_[16];
  char* end_;
};

// The error of a final answer of 400 and above: "POST \"URL\": CODE
// STATUS-TEXT BODY", its body read to its end and kept up to kMaxErrorBody;
// or the transport's error when the body breaks off.
Task<Error> statusError(http::Body& answer, std::string_view shownEndpoint) {
  std::string errorBody;
  auto read = co_await http::readBounded(answer, UINT64_MAX, [&errorBody](std::string_view piece) {
    if (errorBody.size() < kMaxErrorBody) errorBody.append(piece.substr(0, kMaxErrorBody - errorBody.size()));
    return true;
  });
  if (!read) co_return std::move(read.error());
  const http::Response& r = answer.response();
  std::string_view text = http::statusText(r.status);
  if (text.empty()) text = r.statusText;
  co_return Error(fmt::format("POST {}: {} {} {}", shownEndpoint, r.status, text, errorBody), ErrorKind::HttpStatus,
                  r.status);
}

}  // namespace

std::string chatCompletionsUrl(std::string_view base) {
  // The query and fragment go; a "?" or "#" inside a password stays.
  std::size_t at = http::userinfoEnd(base);
  base = base.substr(0, base.find_first_of("?#", at == std::string_view::npos ? 0 : at));
  std::string url(base);
  if (url.empty() || url.back() != '/') url.push_back('/');
  url.append("chat/completions");
  return url;
}

ModelClient::ModelClient(ModelClientOptions options) : options_(std::move(options)), http_(options_.http) {
  endpoint_ = chatCompletionsUrl(options_.baseUrl.empty() ? kDefaultBaseUrl : std::string_view(options_.baseUrl));
  shownEndpoint_ = quote(http::redactPassword(endpoint_));
  headers_.push_back({"authorization", "Bearer " + options_.apiKey});
  if (!options_.orgId.empty()) headers_.push_back({"OpenAI-Organization", options_.orgId, true});
  if (!options_.projectId.empty()) headers_.push_back({"OpenAI-Project", options_.projectId, true});
  headers_.push_back({"Content-Type", "application/json"});
  headers_.push_back({"Accept", "application/json"});
  headers_.push_back({"User-Agent", "tradeloom-openai"});
}

Task<Result<bool>> CompletionBody::start(http::Body::Consumer consume) {
  started_ = true;
  // A failed reader, or one that left a chunk, holds the body: wait() looks
  // why.
  body_.setConsumer(std::move(consume));
  return wait();
}

Task<Result<bool>> CompletionBody::readOn() {
  body_.release();
  return wait();
}

Task<Result<bool>> CompletionBody::wait() {
  AnswerReader* reader = reader_;
  auto held = co_await body_.waitHeld();
  if (reader->error()) {
    body_.stop();
    co_return Unexpected(*reader->error());
  }
  if (!held) co_return Unexpected(std::move(held.error()));
  if (*held) co_return true;
  reader->finish();
  co_return false;
}

Task<Result<CompletionBody>> ModelClient::openChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                                             AnswerReader& reader) const {
  auto body = encodeChatRequest(request, true);
  if (!body) co_return Unexpected(body.error().wrap("encode chat request"));
  http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = headers_;
  req.body = std::move(*body);
  ModelObserver* const observer = options_.observer;

  for (int retries = 0;; ++retries) {
    const bool canRetry = retries < options_.maxRetries;
    auto answer = co_await http_->open(ctx, req);
    if (!answer) {
      // No answer: retried while retries are left and the context lives.
      if (!canRetry || ctx->done()) {
        if (observer) observer->requestEnded(ctx->done() ? "cancelled" : "transport");
        co_return Unexpected(std::move(answer.error()));
      }
      if (observer) observer->retried("transport");
    } else {
      const http::Response& r = answer->response();
      if (canRetry && shouldRetry(&r) && !ctx->done()) {
        answer->stop();  // the body is not needed
        if (observer) observer->retried(CodeText(r.status).view());
      } else {
        if (observer) observer->requestEnded(CodeText(r.status).view());
        if (r.status < 400) co_return CompletionBody(std::move(*answer), reader);
        Error failed = co_await statusError(*answer, shownEndpoint_);
        co_return Unexpected(std::move(failed));
      }
    }

    const http::Headers* headers = answer ? &answer->response().headers : nullptr;
    auto wait = retryDelay(headers, retries, uniformRandom(), std::chrono::system_clock::now(), options_);
    if (!co_await sleepFor(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) {
      if (observer) observer->requestEnded("cancelled");
      // An error that ends the call between attempts reads like one of the
      // transport before an answer: Post "URL": cause.
      co_return Unexpected(ctx->err().value_or(Context::canceledError()).wrap("Post " + shownEndpoint_));
    }
  }
}

}  // namespace tl::model
