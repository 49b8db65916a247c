/*
 * Plays scripted answers to HTTP requests and builds the JSON and event text those answers carry.
 * A test makes Answer values and queues them with push; for each request the server calls handle,
 * which records the request, takes the front answer and acts it out on the exchange. The script,
 * the record and the count of departed clients share mu_, and cv_ wakes the waiting calls when a
 * request arrives or a client leaves. Answers must be queued before their requests arrive, because
 * handle does not wait for one.
 */
#include "sim/fake_model.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "json/writer.h"

namespace tl::sim {

namespace {

// A handler's wait for the client to go is cut into slices so that a
// stopping server is seen; waitClientGone watches both.
constexpr auto kSlice = std::chrono::milliseconds(1000);

}  // namespace

// ---------------------------------------------------------------------------
// Answers

FakeModel::Answer FakeModel::Answer::chunks(const std::vector<std::string>& chunkJson, bool done) {
  Answer a;
  for (const auto& c : chunkJson) a.pieces.push_back({event(c), {}});
  if (done) a.pieces.push_back({event("[DONE]"), {}});
  return a;
}

// The pieces get no "data: " framing or end marker, so a test can split one event across two
// writes or send malformed text.
FakeModel::Answer FakeModel::Answer::sse(std::vector<std::string> pieces) {
  Answer a;
  for (auto& p : pieces) a.pieces.push_back({std::move(p), {}});
  return a;
}

FakeModel::Answer FakeModel::Answer::error(int status, std::string body, HeaderList headers) {
  Answer a;
  a.kind = Kind::Whole;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

FakeModel::Answer FakeModel::Answer::abort() {
  Answer a;
  a.kind = Kind::Abort;
  return a;
}

FakeModel::Answer FakeModel::Answer::silence() {
  Answer a;
  a.kind = Kind::Silence;
  return a;
}

// These builders change the answer in place and return a reference to it. A chain such as
// Answer::chunks(c).spaced(d).thenHang() must therefore be used up within the same full
// expression, for instance as the argument of push.
FakeModel::Answer&& FakeModel::Answer::withHeaders(HeaderList h) && {
  headers = std::move(h);
  return std::move(*this);
}

FakeModel::Answer&& FakeModel::Answer::thenHang() && {
  then = Then::Hang;
  return std::move(*this);
}

FakeModel::Answer&& FakeModel::Answer::thenCut() && {
  then = Then::Cut;
  return std::move(*this);
}

FakeModel::Answer&& FakeModel::Answer::spaced(std::chrono::milliseconds d) && {
  // The end marker is a piece too. Two chunks plus [DONE] with d = 50 ms go out after waits of 0,
  // 50 and 50 ms, so at least 100 ms in all. With no pieces or just one, nothing changes.
  for (std::size_t i = 1; i < pieces.size(); ++i) pieces[i].delay = d;
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// Chunk builders

std::string FakeModel::chunk(std::string_view deltaJson, std::string_view finishReason, std::string_view id) {
  std::string s = "{\"id\":";
  json::appendString(s, id);
  s.append(
      ",\"object\":\"chat.completion.chunk\",\"created\":1765767600,\"model\":\"gpt-4.1-2025-04-14\","
      "\"system_fingerprint\":\"fp_fake\",\"choices\":[{\"index\":0,\"delta\":");
  // Inserted as it is, unlike id and finishReason, which are escaped: the caller must pass
  // complete, valid JSON.
  s.append(deltaJson);
  s.append(",\"logprobs\":null,\"finish_reason\":");
  if (finishReason.empty()) {
    s.append("null");
  } else {
    json::appendString(s, finishReason);
  }
  s.append("}]}");
  return s;
}

std::string FakeModel::textChunk(std::string_view text, std::string_view finishReason, std::string_view id) {
  std::string d = "{\"content\":";
  json::appendString(d, text);
  d.push_back('}');
  return chunk(d, finishReason, id);
}

std::string FakeModel::roleChunk(bool nullContent, std::string_view id) {
  return chunk(nullContent ? R"({"role":"assistant","content":null,"refusal":null})"
                           : R"({"role":"assistant","content":"","refusal":null})",
               {}, id);
}

std::string FakeModel::toolCallChunk(int index, std::string_view callId, std::string_view name,
                                     std::string_view arguments, std::string_view finishReason,
                                     std::string_view id) {
  std::string d = "{\"tool_calls\":[{\"index\":" + std::to_string(index);
  // An empty callId marks a continuation: the name argument is then ignored and only index ties
  // the fragment to its call. So (0, "call_1", "f", "") opens a call and (0, "", "", "{}") adds to
  // its arguments.
  if (!callId.empty()) {
    d.append(",\"id\":");
    json::appendString(d, callId);
    d.append(",\"type\":\"function\"");
  }
  d.append(",\"function\":{");
  if (!callId.empty()) {
    d.append("\"name\":");
    json::appendString(d, name);
    d.push_back(',');
  }
  d.append("\"arguments\":");
  // The arguments are a piece of JSON text carried inside a JSON string, so they are escaped and
  // need not be valid JSON by themselves.
  json::appendString(d, arguments);
  d.append("}}]}");
  return chunk(d, finishReason, id);
}

std::string FakeModel::refusalChunk(std::string_view text, std::string_view id) {
  std::string d = "{\"refusal\":";
  json::appendString(d, text);
  d.push_back('}');
  return chunk(d, {}, id);
}

std::string FakeModel::finishChunk(std::string_view finishReason, std::string_view id) {
  return chunk("{}", finishReason, id);
}

// Written out here because chunk() always puts one entry in choices. The counts are fixed and add
// up: 812 + 24 = 836.
std::string FakeModel::usageChunk(std::string_view id) {
  std::string s = "{\"id\":";
  json::appendString(s, id);
  s.append(
      ",\"object\":\"chat.completion.chunk\",\"created\":1765767600,\"model\":\"gpt-4.1-2025-04-14\","
      "\"choices\":[],\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":24,\"total_tokens\":836}}");
  return s;
}

// The blank line ends the event. The data must be a single line, since only its first line gets
// the "data: " prefix.
std::string FakeModel::event(std::string_view data) {
  std::string s = "data: ";
  s.append(data);
  s.append("\n\n");
  return s;
}

// ---------------------------------------------------------------------------
// The server

FakeModel::FakeModel() : server_(std::make_unique<HttpServer>([this](HttpExchange& ex) { handle(ex); })) {}

// Handlers use this object's lock and script. server_ is also the last member, so it is built
// after them and destroyed before them.
FakeModel::~FakeModel() { stop(); }

void FakeModel::stop() { server_->stop(); }

std::string FakeModel::baseUrl() const { return server_->baseUrl() + "/v1/"; }

std::string FakeModel::endpoint() const { return baseUrl() + "chat/completions"; }

void FakeModel::push(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

std::size_t FakeModel::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<HttpRequest> FakeModel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The record is never trimmed, so n counts from construction, not from the moment of the call.
bool FakeModel::waitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeModel::clientsGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool FakeModel::waitClientsGone(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return gone_ >= n; });
}

// Takes mu_ itself, so handle calls it only after its own locked block has ended.
void FakeModel::noteGone() {
  std::lock_guard lock(mu_);
  ++gone_;
  cv_.notify_all();
}

void FakeModel::handle(HttpExchange& ex) {
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mu_);
    // Recording and taking the answer happen under one lock, so with concurrent requests the nth
    // recorded request gets the nth answer pushed. The lock is released before any waiting or
    // sending, so tests can still push and read meanwhile.
    requests_.push_back(ex.request());
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
    cv_.notify_all();
  }
  if (!answer) {
    ex.respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "fake model: no scripted answer\n");
    return;
  }
  // Waits until the client goes or the server stops; true when the client went.
  auto waitGone = [&ex](std::optional<std::chrono::milliseconds> limit) {
    auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24));
    while (std::chrono::steady_clock::now() < until) {
      // Rounded up so that a last 0.4 ms becomes a 1 ms wait instead of a run of zero-length ones.
      // A 2500 ms limit is waited in slices of about 1000, 1000 and 500 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The wait also ends when the server stops. That counts as a departed client only if the
      // client has really gone.
      if (ex.waitClientGone(std::min<std::chrono::milliseconds>(left, kSlice))) return !ex.stopping() || ex.clientGone();
    }
    return false;
  };

  switch (answer->kind) {
    case Answer::Kind::Abort:
      ex.abort();
      return;
    case Answer::Kind::Silence:
      if (waitGone(std::nullopt)) noteGone();
      return;
    case Answer::Kind::Whole:
      ex.respond(answer->status, std::move(answer->headers), std::move(answer->body));
      // Hang is the one ending that matters here; with End or Cut a whole answer simply finishes.
      if (answer->then == Answer::Then::Hang && waitGone(std::nullopt)) noteGone();
      return;
    case Answer::Kind::Stream:
      break;
  }

  HeaderList headers = std::move(answer->headers);
  bool typed = false;
  for (const auto& [n, v] : headers) {
    // Header names are case-insensitive, so a scripted "content-type" in any spelling keeps the
    // default from being added as a second one.
    std::string lower = n;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed = typed || lower == "content-type";
  }
  if (!typed) headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  ex.start(answer->status, std::move(headers));
  for (const Piece& p : answer->pieces) {
    if (p.delay.count() > 0 && waitGone(p.delay)) {
      noteGone();
      return;
    }
    // A wait cut short by a stopping server returns false like one that ran its full time, so this
    // check keeps the next piece from being sent.
    if (ex.stopping()) return;
    if (!ex.write(p.bytes)) {
      noteGone();
      return;
    }
  }
  switch (answer->then) {
    case Answer::Then::End:
      ex.end();
      return;
    case Answer::Then::Hang:
      if (waitGone(std::nullopt)) noteGone();
      return;
    case Answer::Then::Cut:
      ex.abort();
      return;
  }
}

}  // namespace tl::sim
