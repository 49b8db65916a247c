// Shared pieces of the model client tests: a fake model service with a
// client pointed at it, and short descriptions of what a call read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop_util.h"
#include "model/model_client.h"
#include "sim/fake_model.h"
#include "test_util.h"

namespace tl::testing {

using namespace std::chrono_literals;
using sim::FakeModel;
using Answer = sim::FakeModel::Answer;

// A whole call: opens it and reads the body to its end into reader.
inline Task<Result<void>> streamChatCompletion(const model::ModelClient& client, Ctx ctx, model::ChatRequest request,
                                               model::AnswerReader& reader) {
  auto body = co_await client.openChatCompletion(ctx, request, reader);
  if (!body) co_return Unexpected(std::move(body.error()));
  for (;;) {
    auto more = co_await body->read();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) co_return Result<void>{};
  }
}

// A fake model service and clients aimed at it.
class ModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::Client> http_ = std::make_shared<http::Client>(testLoop().get_executor());
  FakeModel fake_;

  model::ModelClientOptions options() {
    model::ModelClientOptions o;
    o.apiKey = "sk-test";
    o.baseUrl = fake_.baseUrl();
    o.http = http_;
    return o;
  }
  model::ModelClient client() { return model::ModelClient(options()); }

  static model::ChatRequest simpleRequest() {
    model::ChatRequest r;
    r.model = "gpt-4.1";
    r.messages = {model::ChatMessage::user("hello")};
    r.maxCompletionTokens = 1024;
    return r;
  }

  // What one call read: the answer's id, ":" and each text fragment
  // followed by "|" (nothing when no chunk was read); after a failure,
  // "error: " and its text.
  std::string collect(const model::ModelClient& c, const Ctx& ctx = Context::background()) {
    std::string fragments;
    model::AnswerReader reader([&fragments](std::string_view f) {
      fragments.append(f).push_back('|');
      return true;
    });
    auto r = run(streamChatCompletion(c, ctx, simpleRequest(), reader));
    std::string seen = describe(reader.take(), fragments);
    if (!r) return seen + "error: " + r.error().text();
    return seen;
  }

  static std::string describe(const model::ModelAnswer& answer, const std::string& fragments) {
    if (answer.id.empty() && fragments.empty()) return "";
    return answer.id + ":" + fragments;
  }
};

}  // namespace tl::testing
