/*
 * Runs streamed chat completions against the model service. A request is encoded to JSON once,
 * posted with retries, and the accepted answer is handed back as a ChatStream whose body is still
 * unread. Each next() lets pieces of the body flow through ChunkReader into SseParser, which cuts
 * them into lines and events; an event is decoded into a chunk and given to the caller's handler.
 * A false result from the parser's handler stops the parser, and one from the body's consumer
 * holds the body. Errors are kept in the reader and the parser, so a failed stream stays failed.
 */
#include "model_client.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "format.h"
#include "json/json.h"
#include "url.h"

namespace tl {

// ---------------------------------------------------------------------------
// Request records

std::string_view roleName(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
  }
  // A role the switch does not name is sent as "user".
  return "user";
}

ChatMessage ChatMessage::system(json::Str content) {
  ChatMessage m;
  m.role = ChatRole::System;
  m.content = std::move(content);
  return m;
}

ChatMessage ChatMessage::user(json::Str content) {
  ChatMessage m;
  m.role = ChatRole::User;
  m.content = std::move(content);
  return m;
}

// Content may be absent, as in a turn that only calls tools; writeMessage then leaves the member
// out.
ChatMessage ChatMessage::assistant(std::optional<json::Str> content, std::vector<ChatToolCall> toolCalls) {
  ChatMessage m;
  m.role = ChatRole::Assistant;
  m.content = std::move(content);
  m.toolCalls = std::move(toolCalls);
  return m;
}

ChatMessage ChatMessage::tool(std::string toolCallId, json::Str content) {
  ChatMessage m;
  m.role = ChatRole::Tool;
  m.content = std::move(content);
  m.toolCallId = std::move(toolCallId);
  return m;
}

namespace {

// The key is written without escaping, so it must be plain text; the callers here pass literals.
void key(std::string& o, std::string_view k) {
  o.push_back('"');
  o.append(k);
  o.append("\":", 2);
}

// The arguments go out as a JSON string, not as a nested object: a call "a" of f with {} becomes
// {"id":"a","function":{"arguments":"{}","name":"f"},"type":"function"}.
void writeToolCall(std::string& o, const ChatToolCall& c) {
  o.push_back('{');
  key(o, "id");
  json::appendString(o, c.id);
  o.push_back(',');
  key(o, "function");
  o.push_back('{');
  key(o, "arguments");
  json::appendString(o, c.arguments);
  o.push_back(',');
  key(o, "name");
  json::appendString(o, c.name);
  o.append("},\"type\":\"function\"}");
}

void writeMessage(std::string& o, const ChatMessage& m) {
  // Stands in for missing content where the member is written regardless: system, user and tool
  // messages.
  static const json::Str kEmpty;
  const json::Str& content = m.content ? *m.content : kEmpty;
  o.push_back('{');
  // Each member written in the switch brings its own trailing comma, because the role follows in
  // every case. An assistant message with neither content nor calls is just {"role":"assistant"}.
  switch (m.role) {
    case ChatRole::System:
    case ChatRole::User:
      key(o, "content");
      content.appendJson(o);
      o.push_back(',');
      break;
    case ChatRole::Assistant:
      if (m.content) {
        key(o, "content");
        content.appendJson(o);
        o.push_back(',');
      }
      if (!m.toolCalls.empty()) {
        key(o, "tool_calls");
        o.push_back('[');
        for (std::size_t i = 0; i < m.toolCalls.size(); ++i) {
          if (i > 0) o.push_back(',');
          writeToolCall(o, m.toolCalls[i]);
        }
        o.append("],", 2);
      }
      break;
    case ChatRole::Tool:
      key(o, "content");
      content.appendJson(o);
      o.push_back(',');
      key(o, "tool_call_id");
      json::appendString(o, m.toolCallId);
      o.push_back(',');
      break;
  }
  key(o, "role");
  o.push_back('"');
  o.append(roleName(m.role));
  o.append("\"}", 2);
}

// Takes the Writer rather than its string, because encoding the parameters can fail and the
// failure is recorded there.
void writeTool(json::Writer& w, const ChatToolDefinition& t) {
  std::string& o = w.out;
  o.push_back('{');
  key(o, "function");
  o.push_back('{');
  key(o, "name");
  json::appendString(o, t.name);
  o.push_back(',');
  key(o, "description");
  json::appendString(o, t.description);
  if (t.parameters) {
    o.push_back(',');
    key(o, "parameters");
    json::encodeValue(w, *t.parameters);
  }
  o.append("},\"type\":\"function\"}");
}

}  // namespace

// Builds the body by appending to the Writer's buffer. An empty tool list leaves "tools" out,
// while an empty message list still gives "messages":[].
Result<std::string> encodeChatRequest(const ChatRequest& request, bool stream) {
  json::Writer w;
  std::string& o = w.out;
  o.reserve(256);
  o.push_back('{');
  key(o, "messages");
  o.push_back('[');
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) o.push_back(',');
    writeMessage(o, request.messages[i]);
  }
  o.append("],", 2);
  key(o, "model");
  json::appendString(o, request.model);
  o.push_back(',');
  key(o, "max_completion_tokens");
  json::appendInt(o, request.maxCompletionTokens);
  if (!request.tools.empty()) {
    o.push_back(',');
    key(o, "tools");
    o.push_back('[');
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
      if (i > 0) o.push_back(',');
      writeTool(w, request.tools[i]);
    }
    o.push_back(']');
  }
  if (stream) o.append(",\"stream\":true");
  o.push_back('}');
  // Checked once at the end: a failure while encoding tool parameters does not break off the loop,
  // but the text built is then discarded.
  if (w.failed()) return Unexpected(*w.error());
  // o is a reference to the Writer's buffer, so without the move the body would be copied.
  return std::move(o);
}

// ---------------------------------------------------------------------------
// Server-sent events

bool SseParser::feed(std::string_view in) {
  // Stopped for good, whether by an oversized line or event or by a handler that returned false.
  if (stopped_) return false;
  if (!bomDone_) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bom_.empty() && in.size() >= kBom.size()) {
      if (in.starts_with(kBom)) in.remove_prefix(kBom.size());
      bomDone_ = true;
    } else {
      // The first bytes arrive in pieces shorter than the mark: hold them
      // until they are known to be one or not.
      std::size_t take = std::min(kBom.size() - bom_.size(), in.size());
      bom_.append(in.substr(0, take));
      in.remove_prefix(take);
      // Not a mark after all: a first piece "d" is no prefix of it, so it goes back through feed()
      // as ordinary text. bomDone_ is set first, which makes the nested call skip this block.
      if (!kBom.starts_with(bom_)) {
        bomDone_ = true;
        std::string held = std::move(bom_);
        bom_.clear();
        if (!feed(held)) return false;
      } else if (bom_.size() == kBom.size()) {
        bomDone_ = true;
        bom_.clear();
      } else {
        return true;  // in is used up
      }
    }
  }

  const char* p = in.data();
  const char* const end = p + in.size();
  // The previous piece ended in CR, so a LF here completes that line end. Taken as a line of its
  // own it would be an empty one and dispatch the event too early. An empty piece leaves the flag
  // set.
  if (skipLf_ && p < end) {
    if (*p == '\n') ++p;
    skipLf_ = false;
  }
  // The next LF, searched once and again only when passed, so that a
  // stream with CR line ends is not scanned to its end for every line.
  const char* lf = p < end ? static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) : nullptr;
  while (p < end) {
    if (lf && lf < p) lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    // CR is looked for only up to the next LF, so whichever comes first ends the line.
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    const char* eol = cr ? cr : lf;
    if (!eol) {
      // Tested before the append, so that partial_ does not grow past the limit however long the
      // line runs.
      if (partial_.size() + static_cast<std::size_t>(end - p) > kMaxSize) {
        error_ = Error(fmt::format("event stream: line over {} MiB", kMaxSize >> 20));
        stopped_ = true;
        return false;
      }
      partial_.append(p, static_cast<std::size_t>(end - p));
      break;
    }
    std::string_view l;
    if (partial_.size() + static_cast<std::size_t>(eol - p) > kMaxSize) {
      error_ = Error(fmt::format("event stream: line over {} MiB", kMaxSize >> 20));
      stopped_ = true;
      return false;
    }
    if (partial_.empty()) {
      l = std::string_view(p, static_cast<std::size_t>(eol - p));
    } else {
      // A line split across pieces is joined here: "da" kept from before and "ta: x" now give
      // "data: x".
      partial_.append(p, static_cast<std::size_t>(eol - p));
      l = partial_;
    }
    p = eol + 1;
    if (*eol == '\r') {
      if (p < end) {
        if (*p == '\n') ++p;
      } else {
        skipLf_ = true;
      }
    }
    bool ok = line(l);
    // Only after line() has returned, since l may be a view of partial_.
    partial_.clear();
    if (!ok) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

// Drops what is unfinished without dispatching it. The last event id, the error and the stopped
// state remain.
void SseParser::finish() {
  partial_.clear();
  data_.clear();
  type_.clear();
  bom_.clear();
  skipLf_ = false;
}

// Returns false to stop the parser. "data: x" gives the field "data" and the value "x"; just one
// space is removed, so a second one belongs to the value. A line without a colon is a field with
// an empty value.
bool SseParser::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l.front() == ':') return true;  // a comment
  std::string_view field = l;
  std::string_view value;
  if (std::size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The 1 is for the LF appended below, which counts towards the limit.
    if (data_.size() + value.size() + 1 > kMaxSize) {
      error_ = Error(fmt::format("event stream: event over {} MiB", kMaxSize >> 20));
      return false;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    // An id holding a NUL is ignored and the earlier one stays. Unlike the type, the id carries
    // over to later events.
    if (value.find('\0') == std::string_view::npos) lastEventId_.assign(value);
  } else if (field == "retry") {
    bool digits = !value.empty();
    std::int64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      if (ms < (INT64_MAX - 9) / 10) ms = ms * 10 + (c - '0');
    }
    // Anything but digits, such as "10s", or an empty value leaves the earlier setting alone.
    if (digits) retry_ = ms;
  }
  return true;
}

bool SseParser::dispatch() {
  // An event with no data line is not dispatched, and its type must not pass to the next one. A
  // bare "data" line does count: it leaves a LF in data_, so an event with empty data goes out.
  if (data_.empty()) {
    type_.clear();
    return true;
  }
  // Lines "a" and "b" are stored as "a\nb\n" and reach the handler as "a\nb".
  data_.pop_back();  // the LF after the last data line
  SseEvent e{type_.empty() ? std::string_view("message") : std::string_view(type_), data_, lastEventId_};
  bool ok = handler_ ? handler_(e) : true;
  // Cleared after the handler, because the event's views point into data_ and type_; the handler
  // must copy what it wants to keep.
  data_.clear();
  type_.clear();
  return ok;
}

ChunkReader::ChunkReader(ChunkHandler onChunk)
    : onChunk_(std::move(onChunk)), sse_([this](const SseEvent& e) { return event(e); }) {}

// False means failure only. After "[DONE]" the result is true, so the rest of the body is still
// consumed.
bool ChunkReader::feed(std::string_view bytes) {
  if (error_) return false;
  if (done_) return true;
  // The result is not used: it is false after "[DONE]" as well as after a failure. error_ tells
  // the two apart.
  sse_.feed(bytes);
  if (!error_ && sse_.error()) error_ = *sse_.error();
  return !error_;
}

bool ChunkReader::event(const SseEvent& e) {
  if (e.data.starts_with("[DONE]")) {
    done_ = true;
    return false;  // stops the parser: what follows is read and ignored
  }
  // The chunk is reused: a member that is absent or null in this event
  // must not keep the value of the last one.
  chunk_.id.clear();
  chunk_.choices.clear();
  chunk_.error.reset();
  auto r = json::decode(e.data, chunk_);
  // Looked at before r, so an error sent by the service takes precedence over a failure to decode
  // the rest of the event. A JSON null is no error.
  if (chunk_.error.present() && chunk_.error.view() != "null") {
    error_ = Error("received error while streaming: " + streamErrorMessage(chunk_.error.view()));
    return false;
  }
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  ++chunks_;
  if (onChunk_) onChunk_(chunk_);
  return true;
}

// Picks the most readable text: a plain string as it is, or the non-empty "message" of an object.
// Anything else, {"code":1} for one, is shown as the raw JSON.
std::string streamErrorMessage(std::string_view raw) {
  json::Value v;
  if (json::decode(raw, v)) {
    if (v.isString()) return v.asString();
    if (v.isMap()) {
      const auto& m = v.asMap();
      auto it = m.find("message");
      if (it != m.end() && it->second.isString() && !it->second.asString().empty()) return it->second.asString();
    }
  }
  return std::string(raw);
}

// ---------------------------------------------------------------------------
// Retries

namespace {

std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Keeps out the forms from_chars would otherwise accept, such as "inf" and "nan".
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return std::nullopt;
  }
  // from_chars does not accept a leading plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An HTTP date in any of its three forms, as seconds since the epoch.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %d %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  // strptime needs a terminated string, which a view does not promise.
  std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (!end) continue;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') continue;
    // The time is in GMT, so it must not go through the local time zone as mktime would take it.
    return ::timegm(&tm);
  }
  return std::nullopt;
}

double uniformRandom() {
  // One generator per thread, seeded at first use, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

bool shouldRetry(const http::Response* response) {
  // No answer came at all, so there is neither header nor status to judge by.
  if (!response) return true;
  auto h = http::findHeader(response->headers, "x-should-retry");
  // The header beats the status both ways: a 400 with "true" is retried, a 503 with "false" is
  // not. Other values leave it to the status.
  if (h && *h == "true") return true;
  if (h && *h == "false") return false;
  int s = response->status;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

std::chrono::nanoseconds retryDelay(const http::Headers* headers, int retriesSoFar, double random,
                                    std::chrono::system_clock::time_point now, const ModelClientOptions& options) {
  using namespace std::chrono;
  if (headers) {
    std::optional<double> ms;
    if (auto v = http::findHeader(*headers, "Retry-After-Ms")) ms = parseDecimal(*v);
    // Retry-After is consulted only when Retry-After-Ms is missing or unreadable. One that reads
    // but is out of range, say 90000, leads to the back-off instead.
    if (!ms) {
      if (auto v = http::findHeader(*headers, "Retry-After")) {
        if (auto secs = parseDecimal(*v)) {
          ms = *secs * 1000.0;
        } else if (auto t = parseHttpDate(*v)) {
          // In doubles: a date far from now does not fit the clock's nanoseconds.
          ms = (static_cast<double>(*t) - duration<double>(now.time_since_epoch()).count()) * 1000.0;
        }
      }
    }
    // From milliseconds to nanoseconds: "Retry-After: 1.5" is 1500 ms and so 1500000000 ns. Below
    // a minute the result fits easily.
    if (ms && *ms >= 0 && *ms < 60000.0) return nanoseconds(std::llround(*ms * 1e6));
  }
  double base = static_cast<double>(duration_cast<nanoseconds>(options.initialRetryDelay).count());
  const double cap = static_cast<double>(duration_cast<nanoseconds>(options.maxRetryDelay).count());
  // Stops at the cap, so a large count cannot run the value up: from 500 ms with a cap of 8000 ms,
  // four retries reach 8000 and a tenth stays there.
  for (int i = 0; i < retriesSoFar && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  random = std::clamp(random, 0.0, 1.0);
  // The random share only shortens the wait: 8000 ms becomes something from 6000 to 8000 ms.
  return nanoseconds(std::llround(base * (1.0 - 0.25 * random)));
}

// ---------------------------------------------------------------------------
// The client

namespace {

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1/";
// The body of an error answer is kept up to this size for the error text.
constexpr std::size_t kMaxErrorBody = 1 << 20;

std::string envOr(const char* name, std::string_view fallback = {}) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (v && *v) return v;
  return std::string(fallback);
}

}  // namespace

std::string chatCompletionsUrl(std::string_view base) {
  // Cuts at the first "?" or "#", or keeps the whole base when there is neither. A base ending in
  // "/v1?x=1" thus ends in "/v1/chat/completions".
  base = base.substr(0, base.find_first_of("?#"));
  std::string url(base);
  if (url.empty() || url.back() != '/') url.push_back('/');
  url.append("chat/completions");
  return url;
}

ModelClient::ModelClient(std::string apiKey, std::shared_ptr<http::Client> http)
    : ModelClient([&] {
        // Fills in only the key and the HTTP client, then delegates, so the URL and headers are
        // set up in one place.
        ModelClientOptions o;
        o.apiKey = std::move(apiKey);
        o.http = std::move(http);
        return o;
      }()) {}

// http_ is copied from options_, as the parameter has been moved from by then; options_ must
// therefore be initialized first.
ModelClient::ModelClient(ModelClientOptions options) : options_(std::move(options)), http_(options_.http) {
  // The option wins over OPENAI_BASE_URL, which wins over the default.
  std::string base = options_.baseUrl.empty() ? envOr("OPENAI_BASE_URL", kDefaultBaseUrl) : options_.baseUrl;
  endpoint_ = chatCompletionsUrl(base);
  // For error texts only; requests go to endpoint_, which keeps the password.
  shownEndpoint_ = quote(redactPassword(endpoint_));
  headers_.push_back({"authorization", "Bearer " + options_.apiKey});
  // Read from the environment once, here: a later change does not reach this client.
  if (auto org = envOr("OPENAI_ORG_ID"); !org.empty()) headers_.push_back({"OpenAI-Organization", org, true});
  if (auto project = envOr("OPENAI_PROJECT_ID"); !project.empty()) headers_.push_back({"OpenAI-Project", project, true});
  headers_.push_back({"Content-Type", "application/json"});
  headers_.push_back({"Accept", "application/json"});
  headers_.push_back({"User-Agent", "tradeloom-openai"});
}

Task<Result<bool>> ChatStream::next(std::function<bool()> busy) {
  *busy_ = std::move(busy);
  // The consumer is installed on the first call only; later calls let the held body go on with the
  // busy test just stored. The lambda captures what reader_ and busy_ point to rather than this,
  // so the stream object itself can be moved between calls.
  if (!started_) {
    started_ = true;
    ChunkReader* reader = reader_.get();
    std::function<bool()>* isBusy = busy_.get();
    // A failed stream holds the body: the task below reports it.
    body_.setConsumer([reader, isBusy](std::string_view piece) {
      if (!reader->feed(piece)) return false;
      // Asked after the piece has been fed, so its chunks are already with the handler when the
      // body is held.
      return !(*isBusy && (*isBusy)());
    });
  } else {
    body_.release();
  }
  auto held = co_await body_.waitHeld();
  // Comes before held is looked at: a reader that failed also holds the body, which would
  // otherwise pass for a busy caller. The body is stopped, as nothing will read on.
  if (reader_->error()) {
    body_.stop();
    co_return Unexpected(*reader_->error());
  }
  if (!held) co_return Unexpected(std::move(held.error()));
  // Held because the caller is busy: next() has to be called again to go on.
  if (*held) co_return true;
  reader_->finish();
  co_return false;
}

Task<Result<ChatStream>> ModelClient::openChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                                         ChunkReader::ChunkHandler onChunk) const {
  // Encoded once, before the loop, so each attempt sends the same body.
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

  for (int retries = 0;; ++retries) {
    // retries counts those already made: with maxRetries at 2 the loop sends at most three
    // requests, and the third is final.
    const bool canRetry = retries < options_.maxRetries;
    auto answer = co_await http_->open(ctx, req);
    if (!answer) {
      // No answer: retried while retries are left and the context lives.
      if (!canRetry || ctx->done()) co_return Unexpected(std::move(answer.error()));
    } else {
      const http::Response& r = answer->response();
      // A status worth retrying with no retries left, or with the context ended, falls through to
      // the branches below and is reported like any other.
      if (canRetry && shouldRetry(&r) && !ctx->done()) {
        answer->stop();  // the body is not needed
      } else if (r.status >= 400) {
        std::string errorBody;
        for (;;) {
          auto piece = co_await answer->next();
          if (!piece) co_return Unexpected(std::move(piece.error()));
          if (piece->empty()) break;
          // Reading goes on to the end of the body, but only the first kMaxErrorBody bytes are
          // kept; substr cuts the piece that crosses the limit.
          if (errorBody.size() < kMaxErrorBody) errorBody.append(piece->substr(0, kMaxErrorBody - errorBody.size()));
        }
        int code = r.status;
        std::string_view text = http::statusText(code);
        // A code without a standard phrase is shown with the server's own.
        if (text.empty()) text = r.statusText;
        co_return Unexpected(Error(fmt::format("POST {}: {} {} {}", shownEndpoint_, code, text, errorBody),
                                   ErrorKind::HttpStatus, code));
      } else {
        // The connection's answer now belongs to the stream; nothing is read until its next() is
        // called.
        co_return ChatStream(std::move(*answer), std::make_unique<ChunkReader>(std::move(onChunk)));
      }
    }

    // Null when no answer came, which leaves retryDelay with the back-off alone.
    const http::Headers* headers = answer ? &answer->response().headers : nullptr;
    auto wait = retryDelay(headers, retries, uniformRandom(), std::chrono::system_clock::now(), options_);
    // A false result means the context ended during the wait, and that ends the call with the
    // context's error.
    if (!co_await sleepFor(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) {
      co_return between(ctx->err().value_or(Context::canceledError()));
    }
  }
}

// Reads the whole stream in one call, chunks going to onChunk as they arrive. No busy test is
// passed; a true from next() would simply be followed by another read.
Task<Result<void>> ModelClient::streamChatCompletion(const Ctx& ctx, const ChatRequest& request,
                                                     ChunkReader::ChunkHandler onChunk) const {
  auto stream = co_await openChatCompletion(ctx, request, std::move(onChunk));
  if (!stream) co_return Unexpected(std::move(stream.error()));
  for (;;) {
    auto more = co_await stream->next();
    if (!more) co_return Unexpected(std::move(more.error()));
    if (!*more) co_return Result<void>{};
  }
}

}  // namespace tl
