// The model service client against the fake model service on loopback:
// the request body and headers, retries, the event-stream reader, failures
// and cancellation.
#include "model/model_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <thread>

#include "base/format.h"
#include "config/config.h"
#include "model_fixture.h"

namespace tl::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// Folds the header names to lower case, so that the tests can look them up by one spelling
// whatever case was sent. A name that comes twice keeps its last value, because the assignment
// overwrites the earlier one.
std::map<std::string, std::string> headerMap(const sim::HttpRequest& r) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : r.headers) {
    std::string k = n;
    // std::tolower is undefined for a negative char, so each byte goes through unsigned char
    // first.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m[k] = v;
  }
  return m;
}

// ---------------------------------------------------------------------------
// The request

model::ChatRequest fullRequest() {
  // Every role and every state of the content is in here: present, empty and absent. kFullBody is
  // the exact text this request must become, so the two have to be changed together.
  model::ChatRequest r;
  r.model = "gpt-4.1";
  r.maxCompletionTokens = 4096;
  r.messages = {
      model::ChatMessage::system("Be <brief> & exact"),
      model::ChatMessage::user(""),
      model::ChatMessage::assistant(std::nullopt,
                                    {{"call_A", "list_routes", R"({"venue":"fx"})"}, {"call_B", "get_status", ""}}),
      model::ChatMessage::tool("call_A", "[1,2]"),
      model::ChatMessage::tool("call_B", ""),
      model::ChatMessage::assistant(""),
      model::ChatMessage::assistant(std::nullopt),
      model::ChatMessage::user("line\nnext\u2028 é"),
  };
  // The keys are entered out of order on purpose of the comparison: in kFullBody they come out
  // sorted, "maxLength" before "type" here and "minimum" first in the schema, although "type" is
  // entered first in both.
  json::Map venue{{"type", "string"}, {"maxLength", 8}};
  json::Map schema{{"type", "object"},
                   {"properties", json::Map{{"venue", venue}}},
                   {"required", json::List{"venue"}},
                   {"minimum", 0.5}};
  // The second tool has an empty description and no schema. In the body the description stays as
  // "" while the "parameters" key is left out.
  r.tools = {{"list_routes", "Trading routes", schema}, {"get_status", "", std::nullopt}};
  return r;
}

const char* const kFullBody =
    R"({"messages":[)"
    R"({"content":"Be \u003cbrief\u003e \u0026 exact","role":"system"},)"
    R"({"content":"","role":"user"},)"
    R"({"tool_calls":[{"id":"call_A","function":{"arguments":"{\"venue\":\"fx\"}","name":"list_routes"},"type":"function"},)"
    R"({"id":"call_B","function":{"arguments":"","name":"get_status"},"type":"function"}],"role":"assistant"},)"
    R"({"content":"[1,2]","tool_call_id":"call_A","role":"tool"},)"
    R"({"content":"","tool_call_id":"call_B","role":"tool"},)"
    R"({"content":"","role":"assistant"},)"
    R"({"role":"assistant"},)"
    R"({"content":"line\nnext\u2028 é","role":"user"}],)"
    R"("model":"gpt-4.1","max_completion_tokens":4096,"tools":[)"
    R"({"function":{"name":"list_routes","description":"Trading routes","parameters":)"
    R"({"minimum":0.5,"properties":{"venue":{"maxLength":8,"type":"string"}},"required":["venue"],"type":"object"}},"type":"function"},)"
    R"({"function":{"name":"get_status","description":""},"type":"function"}],"stream":true})";

TEST_F(ModelTest, WireFormAsSent) {
  // A lone finish chunk is enough of an answer, since this test looks at what was sent and not at
  // what came back.
  fake_.push(Answer::chunks({FakeModel::finishChunk("stop")}));
  model::AnswerReader reader;
  auto r = testing::run(streamChatCompletion(client(), Context::background(), fullRequest(), reader));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(fake_.requestCount(), 1u);
  EXPECT_EQ(fake_.requests()[0].body, kFullBody);
  // The 15 characters cut off are the tail ,"stream":true} and the brace is then put back. A
  // request that is not streamed therefore leaves the key out instead of sending false.
  EXPECT_EQ(*model::encodeChatRequest(fullRequest(), false),
            std::string(kFullBody).substr(0, std::string(kFullBody).size() - 15) + "}");
}

TEST_F(ModelTest, WireFormWithoutToolsHasNoToolsKey) {
  // No token limit is set, and the body still carries it as 0. Absent content becomes "" for the
  // system and tool roles, unlike for the assistant, where the key disappears.
  model::ChatRequest r;
  r.model = "m";
  r.messages = {model::ChatMessage::user("hi"),
                {model::ChatRole::System, std::nullopt, {}, {}},
                {model::ChatRole::Tool, std::nullopt, {}, "c"}};
  EXPECT_EQ(*model::encodeChatRequest(r),
            R"({"messages":[{"content":"hi","role":"user"},{"content":"","role":"system"},)"
            R"({"content":"","tool_call_id":"c","role":"tool"}],"model":"m","max_completion_tokens":0,"stream":true})");
}

TEST_F(ModelTest, RequestThatCannotBeEncodedIsNotSent) {
  model::ChatRequest r = simpleRequest();
  // JSON has no way to write NaN, so a tool schema that holds one makes the encoding fail.
  r.tools = {{"t", "", json::Map{{"bad", std::nan("")}}}};
  model::AnswerReader reader;
  auto res = testing::run(streamChatCompletion(client(), Context::background(), r, reader));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("encode chat request: ")) << res.error().text();
  // The error alone would not show when the encoding failed. The count of zero shows that it was
  // before anything reached the service.
  EXPECT_EQ(fake_.requestCount(), 0u);
}

// The environment reaches the client through the configuration; the client
// sends the key it is given, whatever OPENAI_API_KEY holds.
TEST_F(ModelTest, HeadersAndUrlFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> org, project;
  };
  // The second round has neither value, to show that the headers are then missing and not sent
  // empty.
  const Case cases[] = {{"with org and project", "org-1", "proj-1"}, {"without", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base URL without its final slash still counts as a directory.
    EnvVar base("OPENAI_BASE_URL", fake_.server().baseUrl() + "/v1");
    // The two keys differ, so the Authorization header checked below tells which of them was used.
    EnvVar key("OPENAI_API_KEY", "sk-from-env");
    EnvVar org("OPENAI_ORG_ID", c.org);
    EnvVar project("OPENAI_PROJECT_ID", c.project);
    config::Config cfg;
    config::applyEnvironment(cfg);
    // Only the base URL, the organization and the project are taken over from the configuration.
    // The key is set by hand.
    model::ModelClientOptions o = options();
    o.apiKey = "sk-configured";
    o.baseUrl = cfg.openAi.baseUrl;
    o.orgId = cfg.openAi.orgId;
    o.projectId = cfg.openAi.projectId;
    model::ModelClient mc(o);
    EXPECT_EQ(mc.endpoint(), fake_.endpoint());
    // The fake counts the requests of both rounds together, so the count taken before the call is
    // the index of this round's request.
    std::size_t before = fake_.requestCount();
    fake_.push(Answer::chunks({FakeModel::finishChunk("stop")}));
    // The finish chunk carries no text, so only the id and its colon are seen.
    ASSERT_EQ(collect(mc), std::string(FakeModel::kId) + ":");
    const auto req = fake_.requests().at(before);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    auto h = headerMap(req);
    EXPECT_EQ(h["authorization"], "Bearer sk-configured");
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(h["accept"], "application/json");
    // The two contains() checks have to come before the lookups below, because operator[] adds an
    // empty entry for a missing name. They are also what tells a missing header from an empty one:
    // both would compare equal to "".
    EXPECT_EQ(h.contains("openai-organization"), c.org.has_value());
    EXPECT_EQ(h.contains("openai-project"), c.project.has_value());
    EXPECT_EQ(h["openai-organization"], c.org.value_or(""));
    EXPECT_EQ(h["openai-project"], c.project.value_or(""));
  }
}

TEST(ModelUrl, ChatCompletionsJoinedToTheBase) {
  EXPECT_EQ(model::chatCompletionsUrl("https://api.openai.com/v1/"), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(model::chatCompletionsUrl("https://api.openai.com/v1"), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(model::chatCompletionsUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/chat/completions");
  // The query and the fragment of the base are dropped, and the path is joined to what remains.
  EXPECT_EQ(model::chatCompletionsUrl("http://h/proxy/v1/?x=1#f"), "http://h/proxy/v1/chat/completions");
  // No base URL given: the API's own, whatever the environment holds.
  EnvVar base("OPENAI_BASE_URL", "http://127.0.0.1:1/elsewhere/");
  // The base URL is left unset while the environment names another one. The endpoint shows that
  // the client does not read the environment by itself.
  model::ModelClientOptions o;
  o.apiKey = "k";
  EXPECT_EQ(model::ModelClient(o).endpoint(), "https://api.openai.com/v1/chat/completions");
}

// ---------------------------------------------------------------------------
// Retries

TEST(ModelRetry, WhichAnswersAreRetried) {
  struct Case {
    int status;
    std::optional<std::string> shouldRetryHeader;
    bool retried;
  };
  // Without the header the status decides: 408, 409, 429 and the 5xx rows are retried, the others
  // are not. With it, "false" stops even a 429 and "true" retries even a 200. Any other word, such
  // as "maybe", is ignored and the status decides again.
  const Case cases[] = {
      {200, std::nullopt, false}, {400, std::nullopt, false}, {401, std::nullopt, false},
      {404, std::nullopt, false}, {408, std::nullopt, true},  {409, std::nullopt, true},
      {429, std::nullopt, true},  {500, std::nullopt, true},  {503, std::nullopt, true},
      {599, std::nullopt, true},  {429, "false", false},      {500, "false", false},
      {400, "true", true},        {200, "true", true},        {500, "maybe", true},
  };
  EXPECT_TRUE(model::shouldRetry(nullptr));  // no answer at all
  for (const auto& c : cases) {
    http::Response r;
    r.status = c.status;
    // The header is added only where the row has one, so that a missing header and an unreadable
    // value are separate cases.
    if (c.shouldRetryHeader) r.headers.push_back({"X-Should-Retry", *c.shouldRetryHeader});
    EXPECT_EQ(model::shouldRetry(&r), c.retried) << c.status << " " << c.shouldRetryHeader.value_or("-");
  }
}

TEST(ModelRetry, WaitFromHeadersOrBackoff) {
  using namespace std::chrono;
  model::ModelClientOptions o;
  // The clock is a fixed argument, which gives the date rows exact results: 08:50:07 less 08:49:37
  // is 30 s, in each of the three date formats.
  const auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The random number shortens the back-off by up to a quarter of it. With 5 retries the doubling
  // is cut to 8000 ms, and 0.5 takes off an eighth: 7000 ms. With 0 retries and nearly 1 it is 500
  // less 125, so 375 ms.
  struct Case {
    http::Headers headers;
    int retries;
    double random;
    milliseconds want;
  };
  // The first row has a random number of 0.9 and still wants the full 250 ms, so a wait taken from
  // a header is not shortened. The second row has both headers, and the one in milliseconds wins
  // over the 3 s of the other.
  const Case cases[] = {
      {{{"Retry-After-Ms", "250"}}, 0, 0.9, 250ms},
      {{{"retry-after-ms", "1.5"}, {"Retry-After", "3"}}, 1, 0, 1ms},  // 1.5 ms, checked below
      {{{"Retry-After", "3"}}, 0, 0.5, 3000ms},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 0, 0, 30000ms},
      {{{"Retry-After", "Sunday, 06-Nov-94 08:49:47 GMT"}}, 0, 0, 10000ms},
      {{{"Retry-After", "Sun Nov  6 08:49:57 1994"}}, 0, 0, 20000ms},
      {{{"Retry-After", "0"}}, 1, 0, 0ms},
      // Not below 60 s, in the past, or unreadable: the back-off.
      {{{"Retry-After", "60"}}, 0, 0, 500ms},
      {{{"Retry-After-Ms", "60000"}}, 1, 0, 1000ms},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:00 GMT"}}, 0, 0, 500ms},
      {{{"Retry-After", "soon"}}, 0, 0, 500ms},
      {{{"Retry-After", "Sun, 06 Nov 2263 08:49:37 GMT"}}, 0, 0, 500ms},  // beyond the clock's range
      {{{"Retry-After", "Sun, 06 Nov 1600 08:49:37 GMT"}}, 0, 0, 500ms},
      {{{"Retry-After-Ms", "-5"}}, 0, 0, 500ms},
      // The back-off: 0.5 s doubling, at most 8 s, less up to a quarter.
      {{}, 0, 0, 500ms},
      {{}, 1, 0, 1000ms},
      {{}, 2, 0, 2000ms},
      {{}, 4, 0, 8000ms},
      {{}, 9, 0, 8000ms},
      {{}, 0, 0.999999, 375ms},
      {{}, 5, 0.5, 7000ms},
  };
  for (const auto& c : cases) {
    auto got = model::retryDelay(&c.headers, c.retries, c.random, now, o);
    std::string what = c.headers.empty() ? "back-off" : c.headers.back().name + ": " + c.headers.back().value;
    // Both sides are compared as fractions of a millisecond. The row with 1.5 ms can only be
    // written as 1ms in whole milliseconds, and the difference of 0.5 stays within the tolerance
    // of 0.6.
    double gotMs = duration<double, std::milli>(got).count();
    double wantMs = duration<double, std::milli>(c.want).count();
    EXPECT_NEAR(gotMs, wantMs, 0.6)
        << what << " after " << c.retries;
  }
  // Null headers stand for no answer at all and give the plain back-off of the first retry.
  EXPECT_EQ(model::retryDelay(nullptr, 0, 0, now, o), milliseconds(500));
}

TEST_F(ModelTest, RetriedAfterRetryAfterMsThenStreams) {
  // The answer names a wait of 20 ms, which keeps the test short and is used in place of the
  // back-off.
  fake_.push(Answer::error(429, R"({"error":{"message":"slow down"}})", {{"Retry-After-Ms", "20"}}));
  fake_.push(Answer::chunks({FakeModel::textChunk("ok")}));
  // Nothing of the first answer's error may show in the result of the call.
  EXPECT_EQ(collect(client()), std::string(FakeModel::kId) + ":ok|");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A retry sends the same bytes again, not a body that was partly used up or encoded differently.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST_F(ModelTest, RetryOutcomes) {
  // This URL only serves to build the expected texts. The loop below puts in the URL of each
  // case's own fake.
  const std::string url = fake_.endpoint();
  const sim::HeaderList quick = {{"retry-after-ms", "1"}};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t requests;
    std::string want;  // what collect() shows
  };
  std::vector<Case> cases;
  // An error made from a status starts with "POST" and shows the status line and the body. Where
  // the call ends without an answer, the later tests expect "Post" instead.
  cases.push_back({"x-should-retry false wins over 503",
                   {Answer::error(503, "busy", {{"x-should-retry", "false"}})},
                   1,
                   "error: POST " + quote(url) + ": 503 Service Unavailable busy"});
  cases.push_back({"400 is final",
                   {Answer::error(400, R"({"error":{"message":"bad \"model\""}})")},
                   1,
                   "error: POST " + quote(url) + R"(: 400 Bad Request {"error":{"message":"bad \"model\""}})"});
  // Three requests are the first one and two retries, and the error shown is that of the last
  // answer. The fourth answer is there to be noticed: a further retry would read "never" and
  // succeed.
  cases.push_back({"500 retried twice, then its error",
                   {Answer::error(500, "one", quick), Answer::error(500, "two", quick), Answer::error(500, "three", quick),
                    Answer::chunks({FakeModel::textChunk("never")})},
                   3,
                   "error: POST " + quote(url) + ": 500 Internal Server Error three"});
  cases.push_back({"x-should-retry true on a 400",
                   {Answer::error(400, "", {{"x-should-retry", "true"}, {"retry-after-ms", "1"}}),
                    Answer::chunks({FakeModel::textChunk("ok")})},
                   2,
                   std::string(FakeModel::kId) + ":ok|"});
  // A connection dropped without an answer has no header to name a wait, so this case runs on the
  // back-off set below.
  cases.push_back({"no answer, then a stream",
                   {Answer::abort(), Answer::chunks({FakeModel::textChunk("ok")})},
                   2,
                   std::string(FakeModel::kId) + ":ok|"});
  cases.push_back({"an unknown status keeps its own reason phrase",
                   {Answer::error(460, "gone")},
                   1,
                   "error: POST " + quote(url) + ": 460 Unknown gone"});

  model::ModelClientOptions o = options();
  o.initialRetryDelay = 1ms;  // the back-off after a lost answer
  // The cases are not const because their answers are moved into the fake.
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh fake per case, so that left-over answers cannot leak.
    FakeModel fake;
    o.baseUrl = fake.baseUrl();
    // The options are copied from one case to the next, so the client has to be made after the
    // base URL was set to this case's fake.
    model::ModelClient mc(o);
    for (auto& a : cs.answers) fake.push(std::move(a));
    std::string got = collect(mc);
    std::string want = cs.want;
    // The fake's URL differs per case.
    if (auto pos = want.find(quote(url)); pos != std::string::npos) want.replace(pos, quote(url).size(), quote(fake.endpoint()));
    EXPECT_EQ(got, want);
    EXPECT_EQ(fake.requestCount(), cs.requests);
  }
}

TEST_F(ModelTest, StatusErrorCarriesItsCode) {
  fake_.push(Answer::error(404, "nope"));
  model::AnswerReader reader;
  auto r = testing::run(streamChatCompletion(client(), Context::background(), simpleRequest(), reader));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::HttpStatus));
  // The code can be read from the error itself, so a caller does not have to take the text apart.
  EXPECT_EQ(r.error().status(), 404);
}

TEST_F(ModelTest, LostAnswersRetriedTwiceThenTheTransportError) {
  model::ModelClientOptions o = options();
  o.initialRetryDelay = 1ms;
  // Three lost answers use up the first attempt and both retries. With one fewer the last attempt
  // would find no answer prepared.
  for (int i = 0; i < 3; ++i) fake_.push(Answer::abort());
  std::string got = collect(model::ModelClient(o));
  // What follows the prefix is the transport's own text, which this test leaves open.
  EXPECT_TRUE(got.starts_with("error: Post " + quote(fake_.endpoint()) + ": ")) << got;
  EXPECT_EQ(fake_.requestCount(), 3u);
}

TEST_F(ModelTest, ContextEndingDuringTheRetryWaitEndsTheCall) {
  // The client drops the connection of an answer it retries without reading
  // its body, and then waits the 30 s the answer asks for.
  fake_.push(Answer::error(429, "later", {{"Retry-After", "30"}}).thenHang());
  auto ctx = Context::withCancel(Context::background());
  // The client being gone is the sign that it has dropped the first answer and moved on to the
  // wait. Cancelling earlier could hit the request itself and would not test the wait.
  std::thread canceller([&] {
    fake_.waitClientsGone(1);
    ctx->cancel();
  });
  auto start = Clock::now();
  std::string got = collect(client(), ctx);
  canceller.join();
  // The limit lies far below the 30 s asked for, so a call that sat out the wait would fail here.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(got, "error: Post " + quote(fake_.endpoint()) + ": context canceled");
  EXPECT_EQ(fake_.requestCount(), 1u);
}

// ---------------------------------------------------------------------------
// The event stream

// Chunk texts with short ids, for the reader table.
std::string chunkA() { return R"({"id":"a","choices":[{"index":0,"delta":{"content":"A"}}]})"; }
std::string chunkB() { return R"({"id":"b","choices":[{"index":0,"delta":{"content":"B"}}]})"; }

// The expected text has the form that collect() gives, so that one text serves both ways of
// reading the bytes.
struct SseCase {
  const char* name;
  std::string bytes;
  std::string want;
};

// The id shown is that of the first chunk: in "a:A|B|" the second chunk has the id b, and a stays.
// A row whose stream ends before any chunk was read gives the empty text, without a colon. Where
// an error follows a chunk, what was read before it is still shown.
std::vector<SseCase> sseCases() {
  const std::string a = chunkA(), b = chunkB();
  // In the row of mixed line ends, "\r\n\n" is a CRLF that ends the data line and an LF that is
  // the blank line, and "\r\r\n" is a CR followed by a blank line ended by CRLF. A reader that
  // took a CR and the LF after it as two line ends would see blank lines too early.
  return {
      {"LF", "data: " + a + "\n\ndata: " + b + "\n\ndata: [DONE]\n\n", "a:A|B|"},
      {"CRLF", "data: " + a + "\r\n\r\ndata: " + b + "\r\n\r\n", "a:A|B|"},
      {"CR", "data: " + a + "\r\rdata: " + b + "\r\r", "a:A|B|"},
      {"mixed line ends", "data: " + a + "\r\n\ndata: " + b + "\r\r\n", "a:A|B|"},
      {"comments", ": keep-alive\n\n:x\ndata: " + a + "\n: between\n\n", "a:A|"},
      {"data lines joined with LF", "data: {\"id\":\"a\",\ndata:\"choices\":[]}\n\n", "a:"},
      {"no space after the colon, only one space dropped", "data:" + a + "\n\ndata:  " + b + "\n\n", "a:A|B|"},
      {"a data field without colon", "data\ndata: " + a + "\n\n", "a:A|"},
      {"leading byte order mark", "\xEF\xBB\xBF" "data: " + a + "\n\n", "a:A|"},
      {"event, id and retry fields", "event: message\nid: 7\nretry: 100\nfoo: bar\ndata: " + a + "\n\n", "a:A|"},
      {"blank lines dispatch nothing", "\n\n\r\n\rdata: " + a + "\n\n\n\n", "a:A|"},
      {"[DONE] ends, the rest ignored", "data: " + a + "\n\ndata: [DONE]\n\ndata: not json\n\n", "a:A|"},
      {"data beginning with [DONE]", "data: [DONE] and more\n\ndata: " + b + "\n\n", ""},
      {"an unfinished last event is dropped", "data: " + a + "\n\ndata: " + b + "\n", "a:A|"},
      {"an unfinished last line is dropped", "data: " + a + "\n\ndata: " + b, "a:A|"},
      {"no [DONE]: the end of the answer ends it", "data: " + a + "\n\n", "a:A|"},
      {"a usage chunk without choices", "data: {\"id\":\"u\",\"choices\":[],\"usage\":{\"total_tokens\":3}}\n\n", "u:"},
      {"a null error member is no error", "data: {\"id\":\"a\",\"error\":null,\"choices\":[]}\n\n", "a:"},
      {"an error event", "data: " + a + "\n\ndata: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"tokens\"}}\n\n" + "data: " + b + "\n\n",
       "a:A|error: received error while streaming: Rate limit reached"},
      {"an error member that is a text", "data: {\"error\":\"overloaded\"}\n\n",
       "error: received error while streaming: overloaded"},
      {"an error object without a message", "data: {\"error\":{\"code\": 500}}\n\n",
       "error: received error while streaming: {\"code\": 500}"},
      {"a chunk that is not JSON", "data: " + a + "\n\ndata: not json\n\n",
       "a:A|error: invalid character 'o' in literal null (expecting 'u')"},
      {"a chunk of the wrong shape", "data: {\"id\":\"a\",\"choices\":\"x\"}\n\n",
       "error: json: cannot unmarshal string into field choices of type array"},
      {"empty data", "data:\n\n", "error: unexpected end of JSON input"},
  };
}

// The same bytes through the client and the fake, and fed to the reader in
// memory one byte at a time (line ends, marks and events split every way).
TEST_F(ModelTest, EventStreamTable) {
  // One client serves all rows, so a failed stream must not disturb the call that comes after it.
  model::ModelClient c = client();
  for (const auto& cs : sseCases()) {
    SCOPED_TRACE(cs.name);
    fake_.push(Answer::sse({cs.bytes}));
    EXPECT_EQ(collect(c), cs.want) << "over loopback";

    std::string fragments;
    model::AnswerReader reader([&fragments](std::string_view f) {
      fragments.append(f).push_back('|');
      return true;
    });
    // A single byte can only be taken or not. Once the reader takes none, the loop ends, since the
    // bytes that are left would change nothing.
    for (char byte : cs.bytes) {
      if (reader.feed(std::string_view(&byte, 1)) == 0) break;
    }
    // In memory there is no end of the answer to be noticed, so the reader has to be told. The
    // rows with an unfinished event or line depend on it.
    reader.finish();
    // The text is put together in the same order as in collect(): what was read first, then the
    // error.
    std::string seen = describe(reader.take(), fragments);
    if (reader.error()) seen += "error: " + reader.error()->text();
    EXPECT_EQ(seen, cs.want) << "byte by byte";
  }
}

TEST(SseParser, FieldsAsTheStandardSays) {
  std::vector<std::string> seen;
  model::SseParser p;
  // The suffix sv is needed because the text has a NUL in it: as a plain C string it would end
  // after "id: 2".
  p.feed(
      "id: 1\nretry: 250\ndata: x\n\nevent: ping\ndata\ndata: y\n\nid: 2\0z\nretry: 1s\nevent: gone\n\ndata: w\n\n"sv,
      [&](const model::SseEvent& e) {
        seen.push_back(std::string(e.type) + "/" + std::string(e.lastEventId) + "/" + std::string(e.data));
        return model::SseTake::Taken;
      });
  // The bare "data" line adds an empty line, hence "\ny". The id with a NUL is ignored, so 1 stays
  // in force. The event "gone" has no data and is not dispatched, and its type does not carry
  // over: the last event is a "message" again.
  EXPECT_EQ(seen, (std::vector<std::string>{"message/1/x", "ping/1/\ny", "message/1/w"}));
  EXPECT_EQ(p.lastEventId(), "1");
}

TEST(SseParser, StopsWhenTheHandlerSaysSo) {
  int n = 0;
  // The first event is taken and the second one stops the parser, so the third must not be seen.
  auto handler = [&](const model::SseEvent&) { return ++n < 2 ? model::SseTake::Taken : model::SseTake::Stop; };
  model::SseParser p;
  const std::string_view first = "data: 1\n\ndata: 2\n\ndata: 3\n\n";
  EXPECT_EQ(p.feed(first, handler), first.size());  // taken, the rest ignored
  EXPECT_TRUE(p.stopped());
  // A stopped parser still reports all 9 bytes as used. A caller that feeds again whatever was not
  // used therefore does not loop for ever.
  EXPECT_EQ(p.feed("data: 4\n\n", handler), 9u);
  EXPECT_EQ(n, 2);
}

// A handler that leaves an event sees it again, and nothing after it, once
// the bytes from where the parser stopped are fed again, with what came
// after them, across line ends split between pieces.
TEST(SseParser, AnEventLeftIsDispatchedAgainFromWhereItStopped) {
  std::vector<std::string> seen;
  model::SseParser p;
  // Flips at each call, so the odd calls leave their event and the even ones take it.
  bool leave = false;
  auto handler = [&](const model::SseEvent& e) {
    seen.emplace_back(e.data);
    leave = !leave;
    return leave ? model::SseTake::Left : model::SseTake::Taken;
  };
  // Each event is left once, then taken when the rest is fed again.
  std::string pending;
  int refeeds = 0;
  // The first piece ends between the CR and the LF of one line end. Event 3 therefore completes
  // only with the second piece, whose first LF belongs to that line end and must not count as a
  // blank line.
  for (std::string_view piece : {"data: 1\r\n\r\ndata: 2\n\ndata: 3\r"sv, "\n\r\ndata: 4\n\n"sv}) {
    pending.append(piece);
    for (;;) {
      const std::size_t size = pending.size();
      const std::size_t used = p.feed(pending, handler);
      // Only what the parser used may be removed. The rest starts where it stopped and goes in
      // again.
      pending.erase(0, used);
      // An unfinished line at the end counts as used, because the parser keeps it. Otherwise this
      // loop would not end after the first piece.
      if (used == size) break;
      ++refeeds;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "1", "2", "2", "3", "3", "4", "4"}));
  // Four events are each left once: 1 and 2 in the first round, 3 and 4 in the second.
  EXPECT_EQ(refeeds, 4);
}

TEST(SseParser, LinesAndEventsOverTheLimitStopIt) {
  const std::string mib(1 << 20, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;
  };
  std::vector<Case> cases;
  {
    // The line grows to a little over 9 MiB without an end, so the limit has to work on a line
    // that is still open and not only once it is complete.
    std::vector<std::string> line = {"data: "};
    for (int i = 0; i < 9; ++i) line.push_back(mib);  // no line end yet
    cases.push_back({"a line", line, "event stream: line over 8 MiB"});
  }
  {
    std::vector<std::string> event;
    // Each line is about 1 MiB and far below the limit for a line, so it is the sum of the data
    // that goes over.
    for (int i = 0; i < 9; ++i) event.push_back("data: " + mib + "\n");  // no blank line yet
    cases.push_back({"an event", event, "event stream: event over 8 MiB"});
  }
  {
    // Seven lines joined are 7 MiB and six line feeds, and the blank line then dispatches them as
    // one event.
    std::vector<std::string> fine;
    for (int i = 0; i < 7; ++i) fine.push_back("data: " + mib + "\n");
    fine.push_back("\n");
    cases.push_back({"under the limit", fine, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int events = 0;
    model::SseParser p;
    bool ok = true;
    for (const auto& piece : c.pieces) {
      p.feed(piece, [&](const model::SseEvent&) {
        ++events;
        return model::SseTake::Taken;
      });
      // Once false it stays false, although the pieces after the stop are still fed. Those must
      // not bring an event either, which the count below shows.
      ok = ok && !p.stopped();
    }
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(p.error().has_value(), !c.error.empty());
    if (p.error()) {
      EXPECT_EQ(p.error()->text(), c.error);
    }
    EXPECT_EQ(events, c.error.empty() ? 1 : 0);
  }
}

TEST_F(ModelTest, AStreamThatGoesSilentEndsOneThatTrickles) {
  model::ModelClientOptions o = options();
  // A client of its own with a short idle limit, so that the limit does not touch the fixture's
  // client, from which it is made.
  o.http = std::make_shared<http::Client>(*http_, http::Options{.idleTimeout = 300ms});
  o.initialRetryDelay = 1ms;
  model::ModelClient c(o);
  // Headers and one chunk, then nothing: the call fails, naming the wait.
  fake_.push(Answer::chunks({FakeModel::textChunk("first")}, false).thenHang());
  auto start = Clock::now();
  std::string got = collect(c);
  // The text has no "Post" and URL in front, since the failure comes while the body is read, and
  // the chunk before it is kept. One answer was prepared and one is used: a stream that has begun
  // is not started again.
  EXPECT_EQ(got, std::string(FakeModel::kId) + ":first|error: no data received for 300ms");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(fake_.waitClientsGone(1));
  // Nothing at all: no answer, retried twice like any other.
  for (int i = 0; i < 3; ++i) fake_.push(Answer::silence());
  EXPECT_EQ(collect(c), "error: Post " + quote(fake_.endpoint()) + ": no data received for 300ms");
  // Slow, but never 300 ms without a byte: not cut.
  fake_.push(Answer::chunks({FakeModel::textChunk("a"), FakeModel::textChunk("b"), FakeModel::textChunk("c"),
                             FakeModel::textChunk("d"), FakeModel::finishChunk("stop")})
                 .spaced(150ms));
  // Five chunks 150 ms apart take at least 600 ms, twice the limit. The call succeeds because the
  // limit counts from the last byte and not from the start.
  EXPECT_EQ(collect(c), std::string(FakeModel::kId) + ":a|b|c|d|");
}

TEST_F(ModelTest, ChunksArriveWhileTheAnswerStreams) {
  // The server sends one chunk and then holds the answer open: the chunk
  // must reach the caller while the answer is still streaming.
  fake_.push(Answer::chunks({FakeModel::textChunk("first")}, false).thenHang());
  auto ctx = Context::withCancel(Context::background());
  Signal first;
  // The cancel waits for the first fragment to reach the callback. If the client held the text
  // back until the end of the answer, the signal would not come from it.
  std::thread canceller([&] {
    first.waitFor();
    ctx->cancel();
  });
  std::string fragments;
  model::AnswerReader reader([&](std::string_view f) {
    fragments.append(f).push_back('|');
    first.set();
    return true;
  });
  auto start = Clock::now();
  auto r = testing::run(streamChatCompletion(client(), ctx, simpleRequest(), reader));
  canceller.join();
  // The reader still gives out what had arrived, although the call itself failed.
  EXPECT_EQ(describe(reader.take(), fragments), std::string(FakeModel::kId) + ":first|");
  ASSERT_FALSE(r);
  // Ending while the body is read gives the bare cause. Before an answer has come, the request and
  // its URL stand in front of it, as in the next test.
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(fake_.waitClientsGone(1));
  EXPECT_EQ(fake_.requestCount(), 1u);
}

TEST_F(ModelTest, CancelWhileTheServerIsSilent) {
  struct Case {
    const char* name;
    bool deadline;
    std::string cause;
  };
  // Both ways for a context to end must give the same form of error and differ only in the cause.
  const Case cases[] = {{"cancel", false, "context canceled"}, {"deadline", true, "context deadline exceeded"}};
  model::ModelClient c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::size_t before = fake_.requestCount();
    fake_.push(Answer::silence());
    // The timeout is given an executor to run on, while a context that is cancelled by hand needs
    // none.
    auto ctx = cs.deadline ? Context::withTimeout(Context::background(), 300ms, testLoop().get_executor())
                           : Context::withCancel(Context::background());
    std::thread canceller([&] {
      // The request must have arrived before the cancel, or the call could end without having sent
      // it. In the deadline case the thread does nothing and ends at once.
      if (!cs.deadline && fake_.waitRequests(before + 1)) ctx->cancel();
    });
    auto start = Clock::now();
    std::string got = collect(c, ctx);
    canceller.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(got, "error: Post " + quote(fake_.endpoint()) + ": " + cs.cause);
    EXPECT_EQ(fake_.requestCount(), before + 1);  // never retried once the context ended
    EXPECT_TRUE(fake_.waitClientsGone(before + 1));
  }
}

TEST_F(ModelTest, StreamCutInTheMiddle) {
  // The second piece breaks off inside the JSON, so the cut falls within an event and not between
  // two.
  fake_.push(Answer::sse({"data: " + chunkA() + "\n\n", "data: {\"id\":\"b\",\"cho"}).thenCut());
  std::string got = collect(client());
  EXPECT_TRUE(got.starts_with("a:A|error: ")) << got;
  // The text of the cut is left open, but there must be one: the result has to be longer than the
  // bare prefix.
  EXPECT_GT(got.size(), std::string("a:A|error: ").size());
}

}  // namespace
}  // namespace tl::testing
