// tradeloom-chat: a small chat client on the platform's bus. It connects
// like a user interface (without a service name), follows one thread of an
// agent service, sends one agent.request and prints the turn as it happens:
// the thinking notice, the answer's text as it grows, each tool call with
// its input and output, then the end or the error. Exit status: 0 after the
// end of the turn, 1 after an error, a timeout or a lost connection, 2 for
// bad arguments.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "bus/websocket.h"
#include "bus/wire.h"
#include "json/json.h"

namespace {

// What the agent service publishes, as this client reads it.
struct MessageRecord {
  std::string role;
  // Decoded but not printed: the answer reaches the screen through the text_delta events, and the
  // record only ends the line they leave open.
  std::string text;
};

struct ToolCallRecord {
  std::string toolName;
  std::string toolUseId;
  // Kept as raw JSON because its shape depends on the tool; it is printed as it came, or as null
  // when the field is absent.
  tl::json::Raw input;
  std::string output;
  std::string error;
};

struct ChangeRecord {
  // The stream event nested in the payload, left undecoded here so that run can check it is
  // present before decoding it as a StreamEvent.
  tl::json::Raw data;
};

// One struct serves every kind of event. type decides which other field run reads: text for
// text_delta, toolName for tool_call, error for error, and none for end.
struct StreamEvent {
  std::string type;
  std::string text;
  std::string toolName;
  std::string error;
};

}  // namespace

// The Shape specialisations stand between the two unnamed namespaces because they belong to
// tl::json, and before run because they must be declared before decode first uses them.
template <>
struct tl::json::Shape<MessageRecord> {
  static constexpr Field<MessageRecord> kFields[] = {
      field<&MessageRecord::role>("role"),
      field<&MessageRecord::text>("text"),
  };
};

template <>
struct tl::json::Shape<ToolCallRecord> {
  static constexpr Field<ToolCallRecord> kFields[] = {
      field<&ToolCallRecord::toolName>("tool_name"), field<&ToolCallRecord::toolUseId>("tool_use_id"),
      field<&ToolCallRecord::input>("input"),        field<&ToolCallRecord::output>("output"),
      field<&ToolCallRecord::error>("error"),
  };
};

template <>
struct tl::json::Shape<ChangeRecord> {
  static constexpr Field<ChangeRecord> kFields[] = {field<&ChangeRecord::data>("data")};
};

template <>
struct tl::json::Shape<StreamEvent> {
  static constexpr Field<StreamEvent> kFields[] = {
      field<&StreamEvent::type>("type"),
      field<&StreamEvent::text>("text"),
      field<&StreamEvent::toolName>("tool_name"),
      field<&StreamEvent::error>("error"),
  };
};

namespace {

using namespace std::chrono_literals;

// Printed through data() as a C string, which works only because the view covers a whole literal
// with its terminating NUL. The defaults named in the text repeat those in Options, so change both
// together.
constexpr std::string_view kUsage =
    "usage: tradeloom-chat [--url URL] [--service NAME] [--thread ID] [--model MODEL]\n"
    "                      [--timeout SECONDS] [--max-output-lines N] TEXT...\n"
    "\n"
    "Sends TEXT to an agent service over the platform's bus and prints the turn live.\n"
    "  --url URL             the bus (default ws://127.0.0.1:8080/ws)\n"
    "  --service NAME        the agent service (default openai)\n"
    "  --thread ID           the conversation thread (default chat)\n"
    "  --model MODEL         the model the turn is to use (default: the service's)\n"
    "  --timeout SECONDS     how long to wait for the end of the turn (default 60)\n"
    "  --max-output-lines N  lines of each tool output shown (default 8; 0: all)\n"
    "Exit status: 0 after the end of the turn, 1 after an error or a timeout.\n";

struct Options {
  std::string url = "ws://127.0.0.1:8080/ws";
  std::string service = "openai";
  std::string thread = "chat";
  std::string model;
  long timeoutSeconds = 60;
  long maxOutputLines = 8;
  std::string text;
};

// Accepts only a whole, non-negative decimal number: "8x" stops before the x, "" and an
// overflowing value set an error code, and "-5" fails the last test. In that last case out has
// already been overwritten, so callers must not use it after false.
bool parseNumber(std::string_view s, long& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

// The service and thread become single parts of dotted topic names, so a dot would shift the parts
// and a wildcard could match other topics. The unsigned cast lets UTF-8 bytes above 0x7F pass
// where char is signed.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '.' || c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

// Flushed on each call, since a piece of the answer usually has no newline and would otherwise sit
// in the buffer instead of appearing live.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The turn as it is printed.
class Printer {
 public:
  Printer(std::string service, long maxLines) : service_(std::move(service)), maxLines_(maxLines) {}

  void thinking() { line(fmt::format("[{} is thinking]", service_)); }
  // Only the first piece of a run of text gets the service name: "Hel" and then "lo" print as
  // "openai: Hello" on one line. After any notice the next piece starts a new, prefixed line.
  void delta(std::string_view text) {
    if (!inText_) out(service_ + ": ");
    inText_ = true;
    out(text);
  }
  void message() { endText(); }
  void toolNotice(std::string_view name) { line(fmt::format("[tool call] {}", name)); }
  void toolRecord(const ToolCallRecord& r) {
    endText();
    std::string input = r.input.present() ? r.input.text() : "null";
    line(fmt::format("    input: {}", input));
    if (!r.error.empty()) {
      line(fmt::format("    failed: {}", r.error));
      return;
    }
    // Splits without copying; the views point into r.output. A final newline adds no empty line,
    // so "a\nb\n" counts as 2 lines, while "a\n\nb" counts as 3 and an empty output as 0.
    std::vector<std::string_view> lines;
    std::string_view rest = r.output;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    line(fmt::format("    output ({} line{}):", lines.size(), lines.size() == 1 ? "" : "s"));
    // A limit of 0 shows everything. With the default of 8, an output of 20 lines shows 8 and then
    // "... (12 more lines)".
    std::size_t shown = maxLines_ > 0 ? std::min<std::size_t>(lines.size(), static_cast<std::size_t>(maxLines_))
                                      : lines.size();
    for (std::size_t i = 0; i < shown; ++i) line(fmt::format("      {}", lines[i]));
    if (shown < lines.size()) line(fmt::format("      ... ({} more lines)", lines.size() - shown));
  }
  void end() { line("[end of turn]"); }
  void error(std::string_view why) { line(fmt::format("[error] {}", why)); }
  // Whole lines go through here so that a notice arriving in the middle of the answer starts on
  // its own line.
  void line(std::string_view s) {
    endText();
    out(std::string(s) + "\n");
  }

 private:
  void endText() {
    if (inText_) out("\n");
    inText_ = false;
  }

  std::string service_;
  long maxLines_;
  // True while the answer's line is open, without its newline; endText may be called at any time
  // because it does nothing when this is false.
  bool inText_ = false;
};

// Runs one turn and yields the exit status. The coroutine keeps only a reference to o, so the
// caller's Options must live until the loop has finished.
tl::Task<int> run(const Options& o) {
  using namespace tl;
  Printer p(o.service, o.maxOutputLines);
  // With the defaults these are agent.openai.chat.thinking, changes.service.openai.chat,
  // agent.chat and, for the request, agent.openai.chat. The records topic names only the thread,
  // not the service.
  const std::string thinkingTopic = fmt::format("agent.{}.{}.thinking", o.service, o.thread);
  const std::string changesTopic = fmt::format("changes.service.{}.{}", o.service, o.thread);
  const std::string recordsTopic = fmt::format("agent.{}", o.thread);
  const std::string requestTopic = fmt::format("agent.{}.{}", o.service, o.thread);

  Ctx ctx = Context::background();
  bus::ws::DialOptions dialOptions{o.url, {}, std::chrono::milliseconds(10000)};
  auto dialed = co_await bus::ws::dial(ctx, dialOptions);
  if (!dialed) {
    p.error(fmt::format("connect to {}: {}", o.url, dialed.error()));
    co_return 1;
  }
  // c refers to what dialed holds, so dialed must stay in scope for the whole turn.
  bus::ws::WebSocket& c = **dialed;
  auto hello = co_await c.read(bus::ws::Clock::now() + 5s);
  bus::Envelope ack;
  // The first message has to be the acknowledgement. A failed read is reported with its own error,
  // while an undecodable message or another type counts as a wrong answer.
  if (!hello || !json::decode(*hello, ack) || ack.type != "control.ack") {
    p.error(hello ? "the bus did not answer with control.ack" : fmt::format("handshake: {}", hello.error()));
    co_return 1;
  }

  // Subscribing comes before publishing, or the first events of the turn could be missed. No reply
  // is awaited here; a control.error from the bus shows up in the loop below.
  const std::string topics[] = {thinkingTopic, changesTopic, recordsTopic};
  for (const auto& t : topics) {
    std::string frame = *json::encode(bus::ClientCmd{"sub", t, std::nullopt});
    if (auto w = co_await c.write(frame); !w) {
      p.error(fmt::format("subscribe {}: {}", t, w.error()));
      co_return 1;
    }
  }
  bus::Envelope req;
  // The process id and the clock together keep ids of separate runs apart.
  req.id = fmt::format("chat-{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count());
  req.type = "agent.request";
  req.version = "1.1";
  req.ts = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  req.source = "tradeloom-chat";
  req.topic = requestTopic;
  req.payload = json::Raw(*json::encode(bus::AgentRequestPayload{o.text, o.model}));
  p.line(fmt::format("you: {}", o.text));
  std::string frame = *json::encode(bus::ClientCmd{"pub", "", req});
  if (auto w = co_await c.write(frame); !w) {
    p.error(fmt::format("send the request: {}", w.error()));
    co_return 1;
  }

  // One deadline covers the whole turn: arriving events do not extend it, and the time spent
  // connecting and subscribing is not counted.
  const auto deadline = bus::ws::Clock::now() + std::chrono::seconds(o.timeoutSeconds);
  for (;;) {
    auto msg = co_await c.read(deadline);
    if (!msg) {
      // read fails alike for a timeout and a broken connection, so the clock tells them apart; a
      // connection lost after the deadline is reported as a timeout.
      if (bus::ws::Clock::now() >= deadline) {
        p.error(fmt::format("timeout: the turn did not end within {} seconds", o.timeoutSeconds));
      } else {
        p.error(fmt::format("connection lost: {}", msg.error()));
      }
      co_return 1;
    }
    bus::Envelope e;
    if (!json::decode(*msg, e)) continue;
    // A bus error is shown but does not end the turn; the loop goes on until an end, an error
    // event or the deadline.
    if (e.type == "control.error") {
      p.line(fmt::format("[bus error] {}", e.payload.text()));
      continue;
    }
    if (e.topic == thinkingTopic) {
      p.thinking();
    } else if (e.topic == changesTopic && e.type == "changes") {
      ChangeRecord ch;
      StreamEvent ev;
      // Unwraps two layers, the change record and then the event inside it. If either fails to
      // decode or data is absent, the message is skipped.
      if (!json::decode(e.payload.view(), ch) || !ch.data.present() || !json::decode(ch.data.view(), ev)) continue;
      if (ev.type == "text_delta") {
        p.delta(ev.text);
      } else if (ev.type == "tool_call") {
        p.toolNotice(ev.toolName);
      } else if (ev.type == "end") {
        // Returns at once, so a record that arrives after the end event is not printed.
        p.end();
        co_return 0;
      } else if (ev.type == "error") {
        p.error(ev.error);
        co_return 1;
      }
    } else if (e.topic == recordsTopic && e.type == "agent.tool_call") {
      ToolCallRecord r;
      if (json::decode(e.payload.view(), r)) p.toolRecord(r);
    } else if (e.topic == recordsTopic && e.type == "agent.message") {
      MessageRecord m;
      // Messages of other roles on this topic must not break the answer's line.
      if (json::decode(e.payload.view(), m) && m.role == "assistant") p.message();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option that needs a value but comes last matches none of its branches and ends up as a
    // bad argument.
    bool hasValue = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (a == "--url" && hasValue) {
      o.url = argv[++i];
    } else if (a == "--service" && hasValue) {
      o.service = argv[++i];
    } else if (a == "--thread" && hasValue) {
      o.thread = argv[++i];
    } else if (a == "--model" && hasValue) {
      o.model = argv[++i];
    } else if (a == "--timeout" && hasValue && parseNumber(argv[i + 1], o.timeoutSeconds) && o.timeoutSeconds > 0) {
      ++i;
    } else if (a == "--max-output-lines" && hasValue && parseNumber(argv[i + 1], o.maxOutputLines)) {
      ++i;
    } else if (a == "--") {
      // Everything after "--" is text, even words with leading dashes; this inner loop uses up i,
      // which also ends the outer one.
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "tradeloom-chat: bad argument \"%s\"\n%s", argv[i], kUsage.data());
      return 2;
    } else {
      words.emplace_back(a);
    }
  }
  for (const auto& w : words) o.text += (o.text.empty() ? "" : " ") + w;
  if (o.text.empty() || !validToken(o.service) || !validToken(o.thread)) {
    std::fprintf(stderr, "tradeloom-chat: %s\n%s",
                 o.text.empty() ? "no text to send" : "the service name and the thread id cannot hold dots, wildcards or spaces",
                 kUsage.data());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  tl::asio::io_context loop(1);
  int status = 1;
  // Called inside loop.run() on this same thread, so the reference to status stays valid. An
  // exception from run is thrown on out of loop.run().
  tl::asio::co_spawn(loop, run(o), [&status](std::exception_ptr e, int s) {
    if (e) std::rethrow_exception(e);
    status = s;
  });
  loop.run();
  return status;
}
