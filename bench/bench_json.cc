// JSON throughput: our typed decode and encode against nlohmann::json, with
// simdjson's DOM parse as the ceiling.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#ifdef TL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "agent/event_publisher.h"
#include "bus/wire.h"
#include "json/json.h"
#include "model/chunk.h"

namespace {

// Trailing line ends are stripped, so the sizes used for throughput cover the JSON alone and
// bigArray() can join the text with commas.
std::string readData(const char* name) {
  std::ifstream in(std::string(TL_BENCH_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The file is read on the first call and kept for the whole run; later calls return the same
// string.
const std::string& envelopeText() {
  static const std::string kText = readData("envelope.json");
  return kText;
}
const std::string& chunkText() {
  static const std::string kText = readData("chunk.json");
  return kText;
}

// About 1 MiB: an array of stored envelopes.
const std::string& bigArray() {
  static const std::string kText = [] {
    std::string out = "[";
    // Stops at the first element that brings the text to 1,048,576 bytes or more, so it ends past
    // 1 MiB by less than one more element and its comma.
    while (out.size() < (1 << 20)) {
      // Before the first element the text is just the opening bracket, of size 1, so a larger size
      // means that a comma is due.
      if (out.size() > 1) out += ",";
      out += envelopeText();
    }
    out += "]";
    return out;
  }();
  return kText;
}

void BM_Ours_DecodeEnvelope(benchmark::State& st) {
  const std::string& in = envelopeText();
  for (auto _ : st) {
    // A fresh envelope in each iteration, so building and destroying its members is part of the
    // cost and nothing carries over from the decode before.
    tl::bus::Envelope e;
    auto r = tl::json::decode(in, e);
    // A failed decode makes the benchmark report an error instead of a speed that means nothing.
    if (!r) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(e);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Ours_DecodeEnvelope);

// Parses the same text into nlohmann's generic value tree, where the typed decode above fills a
// struct. Both rates are per input byte, so they can be compared directly.
void BM_Nlohmann_ParseEnvelope(benchmark::State& st) {
  const std::string& in = envelopeText();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Nlohmann_ParseEnvelope);

void BM_Ours_DecodeChunk(benchmark::State& st) {
  const std::string& in = chunkText();
  for (auto _ : st) {
    tl::model::Chunk c;
    auto r = tl::json::decode(in, c);
    if (!r) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Ours_DecodeChunk);

void BM_Nlohmann_ParseChunk(benchmark::State& st) {
  const std::string& in = chunkText();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Nlohmann_ParseChunk);

void BM_Ours_EncodeEnvelope(benchmark::State& st) {
  tl::bus::Envelope e;
  (void)tl::json::decode(envelopeText(), e);
  // Encoding is rated by the bytes it produces, summed here, because the output need not be as
  // long as the sample it was decoded from.
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = tl::json::encode(e);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Ours_EncodeEnvelope);

void BM_Nlohmann_DumpEnvelope(benchmark::State& st) {
  // Parsed once before the loop, so only the dump is timed. It too is rated by its own output.
  auto j = nlohmann::json::parse(envelopeText());
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Nlohmann_DumpEnvelope);

void BM_Ours_ReindentRawArray1MiB(benchmark::State& st) {
  // The text stays raw: it is re-indented without being decoded into a type first. The rate below
  // counts the compact input and not the longer indented output.
  tl::json::Raw raw(bigArray());
  for (auto _ : st) {
    auto out = tl::json::encodeIndent(raw);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bigArray().size()));
}
BENCHMARK(BM_Ours_ReindentRawArray1MiB);

// A large tool result, an indented text of 1 MiB, escaped as a string.
void BM_Ours_EscapeIndentedText1MiB(benchmark::State& st) {
  // Static because the library may call this function several times while it settles on an
  // iteration count, and the indented text should be built once only.
  static const std::string kText = tl::json::encodeIndent(tl::json::Raw(bigArray())).value();
  for (auto _ : st) {
    // Starts empty each time, so any growth of the buffer is part of the cost. The rate counts the
    // unescaped input.
    std::string out;
    tl::json::appendString(out, kText);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kText.size()));
}
BENCHMARK(BM_Ours_EscapeIndentedText1MiB);

void BM_Nlohmann_ParseDumpIndent1MiB(benchmark::State& st) {
  for (auto _ : st) {
    // The counterpart of the raw re-indent above, but in two steps: a full parse into a tree, then
    // a dump with two spaces per level.
    auto out = nlohmann::json::parse(bigArray()).dump(2);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bigArray().size()));
}
BENCHMARK(BM_Nlohmann_ParseDumpIndent1MiB);

// The frame of a change notification, the one of every text fragment: as
// the publisher wrote it by hand before the object writer (the baseline),
// and as it writes it now.
using tl::agent::ChangeEvent;

// Writes one optional member and leaves it out when the text is empty. The comma comes first, so
// another member must already stand in the object. The key is copied unescaped and must need no
// escaping. Key "text" with the text hi gives ,"text":"hi".
void appendMember(std::string& out, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
  tl::json::appendString(out, text);
}

// Not inlined into the benchmark's loop, as the publisher's is not.
[[gnu::noinline]] std::string handBuiltChangeFrame(std::string_view id, std::int64_t ts, std::string_view source, std::string_view topic,
                                 std::optional<ChangeEvent> event) {
  std::string out;
  // An estimate that spares most frames a regrowth: 192 bytes for the fixed parts and short
  // fields, plus the texts of variable length. A 26-byte topic and a 17-byte text reserve 235.
  // Escaping can lengthen the texts, in which case the string just grows.
  out.reserve(192 + topic.size() + (event ? event->text.size() + event->toolName.size() + event->error.size() : 0));
  out.append(R"({"cmd":"pub","body":{"id":)");
  tl::json::appendString(out, id);
  out.append(R"(,"type":"changes","version":"1.1","ts":)");
  tl::json::appendInt(out, ts);
  out.append(R"(,"source":)");
  tl::json::appendString(out, source);
  out.append(R"(,"topic":)");
  tl::json::appendString(out, topic);
  out.append(R"(,"payload":{"data":)");
  if (event) {
    out.append(R"({"type":)");
    // The type is written even when empty, so the leading commas of the optional members always
    // follow something.
    tl::json::appendString(out, event->type);
    appendMember(out, "text", event->text);
    appendMember(out, "tool_name", event->toolName);
    appendMember(out, "error", event->error);
    out.push_back('}');
  } else {
    // Without an event the data member is still there, as null.
    out.append("null");
  }
  // Closes the payload, the body and the command, in that order; the event object has closed
  // itself.
  out.append("}}}");
  return out;
}

// The frame builder is a template argument, so each variant compiles to its own loop that names
// the function directly. Both get the same arguments, and the cost of building the event falls on
// both alike.
template <auto Frame>
void changeFrame(benchmark::State& st) {
  const std::string topic = "changes.service.openai.t42";
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = Frame("d0k3vq8s1hfk0a3p9m2g", 1765767600123456789, "openai", topic,
                     ChangeEvent{"text_delta", " the EURUSD route", {}, {}});
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
void BM_Ours_ChangeFrameByHand(benchmark::State& st) { changeFrame<handBuiltChangeFrame>(st); }
void BM_Ours_ChangeFrameWithWriter(benchmark::State& st) { changeFrame<tl::agent::changeFrame>(st); }
BENCHMARK(BM_Ours_ChangeFrameByHand);
BENCHMARK(BM_Ours_ChangeFrameWithWriter);

#ifdef TL_HAVE_SIMDJSON
void simdjsonParse(benchmark::State& st, const std::string& in) {
  // One parser serves all iterations, so it can reuse its buffers. A parsed document lives in the
  // parser and is valid only until the next parse.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input and needs padding there, hence the copy. The padding
  // is not counted in the rate.
  simdjson::padded_string padded(in);
  for (auto _ : st) {
    auto doc = parser.parse(padded);
    if (doc.error()) st.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
void BM_Simdjson_ParseEnvelope(benchmark::State& st) { simdjsonParse(st, envelopeText()); }
void BM_Simdjson_ParseChunk(benchmark::State& st) { simdjsonParse(st, chunkText()); }
BENCHMARK(BM_Simdjson_ParseEnvelope);
BENCHMARK(BM_Simdjson_ParseChunk);
#endif

}  // namespace

BENCHMARK_MAIN();
