// Shared pieces of the model client tests: a fake model service with a
// client pointed at it, a one-shot signal, and short chunk descriptions.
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

// A whole call: opens it and reads the stream to its end.
inline Task<Result<void>> streamChatCompletion(const ModelClient& client, Ctx ctx, ChatRequest request,
                                               ChunkReader::ChunkHandler onChunk) {
  auto stream = co_await client.openChatCompletion(ctx, request, std::move(onChunk));
  if (!stream) co_return Unexpected(std::move(stream.error()));
  for (;;) {
    auto more = co_await stream->next();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) co_return Result<void>{};
  }
}

// A fake model service and clients aimed at it. The environment variables
// that the client reads are cleared for the fixture's life.
class ModelTest : public ::testing::Test {
 protected:
  EnvVar baseUrlEnv_{"OPENAI_BASE_URL", std::nullopt};
  EnvVar orgEnv_{"OPENAI_ORG_ID", std::nullopt};
  EnvVar projectEnv_{"OPENAI_PROJECT_ID", std::nullopt};
  std::shared_ptr<http::Client> http_ = std::make_shared<http::Client>(testLoop().get_executor());
  FakeModel fake_;

  ModelClientOptions options() {
    ModelClientOptions o;
    o.apiKey = "sk-test";
    o.baseUrl = fake_.baseUrl();
    o.http = http_;
    return o;
  }
  ModelClient client() { return ModelClient(options()); }

  static ChatRequest simpleRequest() {
    ChatRequest r;
    r.model = "gpt-4.1";
    r.messages = {ChatMessage::user("hello")};
    r.maxCompletionTokens = 1024;
    return r;
  }

  // The chunks of one call, each as "ID:CONTENT" (CONTENT "-" when absent),
  // joined with "|"; or the call's error text after "error: ".
  std::string collect(const ModelClient& c, const Ctx& ctx = Context::background()) {
    std::string seen;
    auto r = run(streamChatCompletion(c, ctx, simpleRequest(), [&seen](const Chunk& ch) { seen += describe(ch); }));
    if (!r) return seen + "error: " + r.error().text();
    return seen;
  }

  static std::string describe(const Chunk& ch) {
    std::string s = ch.id + ":";
    if (!ch.choices.empty() && ch.choices[0].delta.content) {
      s += *ch.choices[0].delta.content;
    } else {
      s += "-";
    }
    return s + "|";
  }
};

}  // namespace tl::testing
