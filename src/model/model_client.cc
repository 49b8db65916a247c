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
  // Errors that end the call between attempts read like those of the
  // transport before an answer: Post "URL": cause.
  auto between = [&](const Error& e) { return Unexpected(e.wrap("Post " + shownEndpoint_)); };
  ModelObserver* const observer = options_.observer;
  char digits[16];
  auto codeText = [&digits](int status) {
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };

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
        if (observer) observer->retried(codeText(r.status));
      } else if (r.status >= 400) {
        if (observer) observer->requestEnded(codeText(r.status));
        std::string errorBody;
        auto read = co_await http::readBounded(*answer, UINT64_MAX, [&errorBody](std::string_view piece) {
          if (errorBody.size() < kMaxErrorBody) errorBody.append(piece.substr(0, kMaxErrorBody - errorBody.size()));
          return true;
        });
        if (!read) co_return Unexpected(std::move(read.error()));
        int code = r.status;
        std::string_view text = http::statusText(code);
        if (text.empty()) text = r.statusText;
        co_return Unexpected(Error(fmt::format("POST {}: {} {} {}", shownEndpoint_, code, text, errorBody),
                                   ErrorKind::HttpStatus, code));
      } else {
        if (observer) observer->requestEnded(codeText(r.status));
        co_return CompletionBody(std::move(*answer), reader);
      }
    }

    const http::Headers* headers = answer ? &answer->response().headers : nullptr;
    auto wait = retryDelay(headers, retries, uniformRandom(), std::chrono::system_clock::now(), options_);
    if (!co_await sleepFor(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) {
      if (observer) observer->requestEnded("cancelled");
      co_return between(ctx->err().value_or(Context::canceledError()));
    }
  }
}

}  // namespace tl::model
