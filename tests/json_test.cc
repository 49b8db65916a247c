/*
 * Pins the JSON library byte for byte: how it writes, reads, indents and validates text, and how
 * bus envelopes and commands look on the wire. Most tests walk a table of inputs and wanted texts,
 * through small helpers that turn a writer's result or failure into one comparable string. Two
 * sample records, described to the library by field tables, carry the tests of member names,
 * omission and null handling. The last tests build random string literals from fixed seeds and
 * hold separate decoding and writing paths against one another. Records and writers are local to
 * each test, so no test depends on another having run.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "bus/wire.h"

namespace tl {

// Used both as an optional member and as a plain one of Rec. Since n is left out at zero and a is
// not, a default Inner is written as {"a":""}.
struct Inner {
  std::string a;
  std::int64_t n = 0;
};

// Covers the kinds of member the field tables handle. A new member without kOmitEmpty shows up in
// the exact texts wanted by RecordMembersAndOmitEmpty and Indent, so those must change with it.
struct Rec {
  std::string s;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  // Absent and false are different states: with kOmitEmpty an empty optional is dropped, while a
  // held false is still written as "ob":false.
  std::optional<bool> ob;
  // Left at its default it is written as null. One built from an empty string is different: it
  // counts as invalid JSON and fails the encoding.
  json::Raw r;
  std::vector<std::string> l;
  // Its table entry has no kOmitEmpty, so both empty forms can be seen: no vector is written as
  // null, a vector without elements as [].
  std::optional<std::vector<std::int64_t>> ol;
  std::map<std::string, std::string> m;
  std::map<std::string, json::Value> any;
  std::optional<Inner> in;
  Inner in2;
  std::string omit;
  std::int64_t omitI = 0;
};

}  // namespace tl

// A specialization has to be declared before the first use that would instantiate the template, so
// both tables stand ahead of the tests that encode and decode these records.
template <>
struct tl::json::Shape<tl::Inner> {
  static constexpr Field<Inner> kFields[] = {
      field<&Inner::a>("a"),
      field<&Inner::n>("n", kOmitEmpty),
  };
};

template <>
struct tl::json::Shape<tl::Rec> {
  // Members are written in the order of this table, which the wanted texts rely on. The names are
  // also what decoding matches keys against, first exactly and then without regard to case.
  static constexpr Field<Rec> kFields[] = {
      field<&Rec::s>("s"),
      field<&Rec::i>("i"),
      field<&Rec::d>("d"),
      field<&Rec::b>("b"),
      field<&Rec::ob>("ob", kOmitEmpty),
      field<&Rec::r>("r"),
      field<&Rec::l>("l"),
      field<&Rec::ol>("ol"),
      field<&Rec::m>("m", kOmitEmpty),
      field<&Rec::any>("any", kOmitEmpty),
      field<&Rec::in>("in", kOmitEmpty),
      field<&Rec::in2>("in2"),
      field<&Rec::omit>("omit", kOmitEmpty),
      field<&Rec::omitI>("omit_i", kOmitEmpty),
  };
};

namespace tl {
namespace {

// Returns the escaped text with its surrounding quotes, because appendString writes a whole
// literal.
std::string str(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// The writer records a failure instead of returning it, so failed() is asked before out is used.
// The "ERR: " prefix keeps an error from being mistaken for a number.
std::string dbl(double d) {
  json::Writer w;
  json::appendDouble(w, d);
  return w.failed() ? "ERR: " + w.error()->text() : w.out;
}

// Same convention as dbl: compacted text on success, "ERR: " and the error's text otherwise, so
// good and bad inputs compare alike.
std::string raw(std::string_view r) {
  json::Writer w;
  json::appendRaw(w, r);
  return w.failed() ? "ERR: " + w.error()->text() : w.out;
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xe2\x80\x94", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xe2\x80\x94\""},
      {"\xff", R"("\ufffd")"},
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      // long runs exercise the word-at-a-time scan on both sides of a special byte
      {"0123456789abcdef<0123456789abcdef\n0123456789", R"("0123456789abcdef\u003c0123456789abcdef\n0123456789")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.want;
}

// A long text is escaped piece by piece: a character that straddles where
// a piece would end is kept whole.
TEST(JsonWrite, LongStringsEscapeAcrossPieces) {
  // Tries 13 run lengths around 10 KiB, 10234 to 10246. With the newline in front, the special
  // text starts at offsets 10235 to 10247, so its bytes fall before, across and after offset
  // 10240.
  for (std::size_t at = (10 << 10) - 6; at <= (10 << 10) + 6; ++at) {
    for (std::string special : {"\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xc3\xa9", "\xff\xfe"}) {
      std::string in = "\n" + std::string(at, 'a') + special + std::string(20000, 'b');
      std::string want = "\"\\n" + std::string(at, 'a') + str(special).substr(1, str(special).size() - 2) +
                         std::string(20000, 'b') + "\"";
      ASSERT_EQ(str(in), want) << at;
    }
  }
}

namespace {
// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when unknown.
double statusBytes(const std::string& field) {
  // Scans line by line and yields -1 both when the file cannot be opened and when no line carries
  // the field.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double v = -1;
  while (std::fgets(line, sizeof line, f)) {
    // The colon in the prefix keeps a field from matching a longer name. atof skips the blanks and
    // stops at the unit, and the kernel counts in kB: "VmRSS:  2048 kB" gives 2048 * 1024 =
    // 2097152.
    if (std::string_view(line).starts_with(field + ":")) v = std::atof(line + field.size() + 1) * 1024;
  }
  std::fclose(f);
  return v;
}
}  // namespace

// Escaping a long text costs about the text once more, not a multiple of it.
TEST(JsonWrite, ALongStringCostsAboutItsOwnSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory counts in the resident size";
#endif
  // One repeated line is 33 bytes and has six quotes and two newlines to escape, so it grows to
  // 41. The output is therefore about 1.24 times the text, some 40 MiB for 32 MiB.
  std::string text;
  while (text.size() < (32u << 20)) text += "{\"symbol\": \"EURUSD\",\n  \"qty\": 1}\n";
  // Resetting the peak needs /proc/self/clear_refs, which a sandbox may refuse.
  FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  // Writing 5 to this file resets the peak resident size to the current one. The stream is
  // buffered, so a refusal by the kernel may surface only when fclose flushes, which is why its
  // result is tested too.
  if (!clear || std::fputs("5", clear) < 0 || std::fclose(clear) != 0) GTEST_SKIP() << "the peak cannot be reset here";
  // Taken after the text is built, so the text itself is not counted. What is measured is the peak
  // reached while escaping, less this starting point.
  const double before = statusBytes("VmRSS");
  std::string out;
  json::appendString(out, text);
  const double grown = statusBytes("VmHWM") - before;
  EXPECT_GT(out.size(), text.size());
  // The output alone takes about 1.24 times the text, which leaves roughly a quarter of the text's
  // size for buffers and allocator slack. A second full copy held during escaping would go past
  // 1.5.
  EXPECT_LT(grown, 1.5 * static_cast<double>(text.size())) << grown / (1 << 20) << " MiB for " << (text.size() >> 20) << " MiB";
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e-6 is still written as 0.000001
  // but 1e-7 is not, and 999999999999999900000 keeps its digits while 1e21 becomes 1e+21. Negative
  // zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1.25e-100, "1.25e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.00001, "0.00001"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.5, "-0.5"},
      {-1e-7, "-1e-7"},
      {999999999999999900000.0, "999999999999999900000"},
      {0.0000015, "0.0000015"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbl(c.in), c.want);
  // JSON has no spelling for these three, so the writer fails instead of putting out text that a
  // reader would refuse.
  EXPECT_EQ(dbl(std::nan("")), "ERR: json: unsupported value: NaN");
  EXPECT_EQ(dbl(std::numeric_limits<double>::infinity()), "ERR: json: unsupported value: +Inf");
  EXPECT_EQ(dbl(-std::numeric_limits<double>::infinity()), "ERR: json: unsupported value: -Inf");

  std::string s;
  json::appendInt(s, std::numeric_limits<std::int64_t>::min());
  s += ' ';
  json::appendInt(s, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s, "-9223372036854775808 9223372036854775807");
}

TEST(JsonWrite, RawValues) {
  struct Case {
    std::string in, want;
  };
  // Raw text is checked and compacted, not decoded and written anew. Blanks between tokens go and
  // those inside strings stay, a number keeps its spelling (12.50e+3), and so does an escape such
  // as \/. Inside strings, bare <, > and &, U+2028 and broken UTF-8 are still escaped.
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2 ,{"b" : "<x> & y"} ] , "c":null } )", R"({"a":[1,2,{"b":"\u003cx\u003e \u0026 y"}],"c":null})"},
      {R"("kept \u003c \" \\ \/ \n")", R"("kept \u003c \" \\ \/ \n")"},
      {"\"sep \xe2\x80\xa8 bad \xff \xc3\xa9\"", R"("sep \u2028 bad \ufffd )" "\xc3\xa9\""},
      {"\"  spaces inside stay  \"", "\"  spaces inside stay  \""},
      {" 12.50e+3 ", "12.50e+3"},
      {"\n\ttrue\r\n", "true"},
      {"[]", "[]"},
      {"{ }", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.in), c.want) << c.in;

  // None of these is exactly one valid value: they are empty, blank, cut short, followed by more
  // text, or hold a bare control byte in a string.
  const std::string bad[] = {"", "   ", "{", "[1,]", "1 2", "{\"a\":1}x", "nul", "\"\x01\""};
  for (const auto& b : bad) {
    std::string got = raw(b);
    EXPECT_TRUE(got.starts_with("ERR: json: error calling MarshalJSON for type json.RawMessage: ")) << got;
  }
  EXPECT_EQ(raw(""), "ERR: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

TEST(JsonWrite, RecordMembersAndOmitEmpty) {
  Rec r;
  auto out = json::encode(r);
  ASSERT_TRUE(out) << out.error().text();
  // Shows the empty form of each member without kOmitEmpty: null for r and ol, [] for l, and a
  // nested object for in2. The other six members leave no trace, not even a comma.
  EXPECT_EQ(*out, R"({"s":"","i":0,"d":0,"b":false,"r":null,"l":[],"ol":null,"in2":{"a":""}})");

  r.s = "x";
  r.ob = false;
  r.r = json::Raw(R"({"k" : [1, 2]})");
  r.l = {"a", "b"};
  r.ol = std::vector<std::int64_t>{};
  // Map keys come out in byte order whatever the order here, so "B" precedes "a" and "b" in the
  // wanted text.
  r.m = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
  r.any = {{"z", json::Value(1.5)}, {"a", json::Value(json::List{json::Value(nullptr), json::Value("t")})}};
  r.in = Inner{"in", 7};
  r.omit = "o";
  r.omitI = -1;
  out = json::encode(r);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            R"({"s":"x","i":0,"d":0,"b":false,"ob":false,"r":{"k":[1,2]},"l":["a","b"],"ol":[],)"
            R"("m":{"B":"3","a":"1","b":"2"},"any":{"a":[null,"t"],"z":1.5},"in":{"a":"in","n":7},)"
            R"("in2":{"a":""},"omit":"o","omit_i":-1})");
}

// Each case drives Out by hand and states the finished text. Commas are Out's work: the cases
// announce a member with key or member and an element with item, and write no separator
// themselves.
TEST(JsonOut, CommasNestingAndOmittedMembers) {
  struct Case {
    const char* name;
    std::function<void(json::Out&, json::Writer&)> write;
    std::string want;
  };
  // The lambdas below that use these capture them by reference and run later, in the loop at the
  // end, so they must stay in this scope.
  const std::vector<std::int64_t> none, two{1, 2};
  const Case cases[] = {
      {"empty containers", [](json::Out& o, json::Writer&) {
         o.beginObject().key<"a">().beginObject().endObject().key<"b">().beginArray().endArray();
         o.key<"c">().beginArray().item().beginObject().endObject().item().beginArray().endArray().endArray().endObject();
       },
       R"({"a":{},"b":[],"c":[{},[]]})"},
      {"members of every kind", [&](json::Out& o, json::Writer&) {
         o.beginObject()
             .member<"s">("a\"<b")
             .member<"t", "const">()
             .member<"i">(std::int64_t{-3})
             .member<"b">(true)
             .member<"l">(two)
             .member<"in">(Inner{"q", 2})
             .member<"v">(json::Str::canonicalLiteral(R"("kept")"))
             .key<"n">()
             .null()
             .key<"raw">()
             .verbatim(R"({"x":1})")
             .endObject();
       },
       R"({"s":"a\"\u003cb","t":"const","i":-3,"b":true,"l":[1,2],"in":{"a":"q","n":2},"v":"kept","n":null,"raw":{"x":1}})"},
      {"left out when empty, the first one too", [&](json::Out& o, json::Writer&) {
         // Members that are left out must not leave a comma behind. "kept" is the first one
         // written though five calls precede it, and "empty" shows that without the flag an empty
         // string is written.
         o.beginObject()
             .member<"s">(std::string_view(), json::kOmitEmpty)
             .member<"i">(std::int64_t{0}, json::kOmitEmpty)
             .member<"b">(false, json::kOmitEmpty)
             .member<"l">(none, json::kOmitEmpty)
             .member<"o">(std::optional<bool>(), json::kOmitEmpty)
             .member<"kept">(std::string("x"), json::kOmitEmpty)
             .member<"s2">("", json::kOmitEmpty)
             .member<"empty">("")
             .endObject();
       },
       R"({"kept":"x","empty":""})"},
      {"elements", [](json::Out& o, json::Writer&) {
         o.beginArray().item().value(1).item().null().item().value("t").item().beginObject().member<"a">(1).endObject();
         o.item().beginObject().member<"a">(2).endObject().endArray();
       },
       R"([1,null,"t",{"a":1},{"a":2}])"},
      {"deeper than the brackets kept waiting", [](json::Out& o, json::Writer&) {
         // Opens 21 containers before closing one: ten arrays, an object, then ten objects under
         // "k". The closing calls run in reverse, eleven objects and then ten arrays, as the
         // nesting requires.
         for (int i = 0; i < 10; ++i) o.beginArray().item();
         o.beginObject();
         for (int i = 0; i < 10; ++i) o.key<"k">().beginObject();
         for (int i = 0; i < 11; ++i) o.endObject();
         for (int i = 0; i < 10; ++i) o.endArray();
       },
       [] {
         std::string want = std::string(10, '[') + "{";
         for (int i = 0; i < 10; ++i) want += R"("k":{)";
         return want + std::string(11, '}') + std::string(10, ']');
       }()},
      {"values written straight after key and item", [](json::Out& o, json::Writer& w) {
         // After key or item the caller may write the value straight into the writer, so Out must
         // have put its pending brackets, commas and name into w.out by then. Otherwise the 7
         // would land ahead of its own opening bracket.
         o.beginObject().key<"r">();
         json::appendRaw(w, " [1, 2] ");
         o.key<"l">().beginArray().item();
         w.out += "7";
         o.item();
         json::appendInt(w.out, 8);
         o.endArray().endObject();
       },
       R"({"r":[1,2],"l":[7,8]})"},
      {"names known when running, and any text as a name", [](json::Out& o, json::Writer&) {
         std::string name = "run";
         o.beginObject().key(name).value(1).keyText("a\"<b").value(2).key(name + "2").beginArray().endArray().endObject();
       },
       R"({"run":1,"a\"\u003cb":2,"run2":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    w.out = "before ";  // the text goes after what the writer holds
    json::Out o(w);
    c.write(o, w);
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(w.out, "before " + c.want);
  }
}

TEST(JsonWrite, InvalidRawFailsWholeEncoding) {
  Rec r;
  // A Raw made from an empty string holds invalid text, unlike a default Raw, which is written as
  // null.
  r.r = json::Raw(std::string());
  auto out = json::encode(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");

  // A failed encodeTo must leave the buffer as it was. Four members come before r in the table, so
  // whatever was written for them may not remain behind the prefix. On success the record follows
  // what the buffer already held.
  std::string buf = "prefix";
  r.r = json::Raw("{bad}");
  EXPECT_FALSE(json::encodeTo(buf, r));
  EXPECT_EQ(buf, "prefix");
  r.r = json::Raw("[1]");
  EXPECT_TRUE(json::encodeTo(buf, r));
  EXPECT_TRUE(buf.starts_with(R"(prefix{"s":"")"));

  r.d = std::nan("");
  EXPECT_FALSE(json::encode(r));
}

TEST(JsonWrite, Indent) {
  struct Case {
    std::string in, want;
  };
  // Empty containers stay on one line, even when the input has a blank between the brackets.
  // Commas, colons and brackets inside a string are text and start no new line.
  const Case cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
      {R"({"a":[],"b":{},"c":[1,{"d":"x,y:{[\"]"}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y:{[\\\"]\"\n    }\n  ]\n}"},
      {R"([ 1 , [ ] ])", "[\n  1,\n  []\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::indent(c.in), c.want);
    // indentedSize has to agree with indent to the byte, so its result can stand for the length of
    // the indented text.
    EXPECT_EQ(json::indentedSize(c.in), c.want.size()) << c.in;
  }

  Rec r;
  // The blanks inside the raw value are dropped and its members indented at the depth where it
  // sits, like the rest of the record.
  r.r = json::Raw(R"({ "x" : [ 1, 2 ] })");
  auto out = json::encodeIndent(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n  \"s\": \"\",\n  \"i\": 0,\n  \"d\": 0,\n  \"b\": false,\n  \"r\": {\n    \"x\": [\n      1,\n      2\n"
            "    ]\n  },\n  \"l\": [],\n  \"ol\": null,\n  \"in2\": {\n    \"a\": \"\"\n  }\n}");
  // Bounded: whole up to its length, refused with the length past it.
  EXPECT_EQ(json::encodeIndent(r, out->size()).value(), *out);
  auto over = json::encodeIndent(r, out->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrorKind::TooLarge));
  // The error carries the full length the text needs, not the limit that was passed.
  EXPECT_EQ(over.error().size(), out->size());
}

TEST(JsonRead, RecordMembers) {
  Rec r;
  r.s = "before";
  r.i = 9;
  // S, I, B, N and IN2 differ in case from the table's names and still match. The unknown member
  // is skipped along with everything nested in it.
  auto ok = json::decode(R"({"S":"x","I":null,"unknown":{"deep":[1,{"a":"b"}]},"d":2.5,"B":true,)"
                         R"("ob":false,"r":  {"kept" : "as is"} ,"l":["a"],"ol":[],"m":{"k":"v"},)"
                         R"("any":{"n":1,"s":"t","l":[true,null]},"in":{"a":"x","N":3},"IN2":{"a":"y"}})",
                         r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.i, 9);  // null leaves the field as it was
  EXPECT_EQ(r.d, 2.5);
  EXPECT_TRUE(r.b);
  ASSERT_TRUE(r.ob);
  EXPECT_FALSE(*r.ob);
  // The blanks around a raw value are cut off, while those inside it stay as they were read;
  // compacting happens on writing.
  EXPECT_EQ(r.r.text(), R"({"kept" : "as is"})");
  EXPECT_EQ(r.l, std::vector<std::string>{"a"});
  ASSERT_TRUE(r.ol);
  EXPECT_TRUE(r.ol->empty());
  EXPECT_EQ(r.m.at("k"), "v");
  EXPECT_EQ(r.any.at("n").asNumber(), 1);
  EXPECT_EQ(r.any.at("s").asString(), "t");
  EXPECT_TRUE(r.any.at("l").asList()[1].isNull());
  ASSERT_TRUE(r.in);
  EXPECT_EQ(r.in->n, 3);
  EXPECT_EQ(r.in2.a, "y");
}

TEST(JsonRead, ExactMatchBeforeCaseInsensitive) {
  bus::Envelope e;
  ASSERT_TRUE(json::decode(R"({"TYPE":"agent.request","Type":"x","type":"agent.request"})", e));
  EXPECT_EQ(e.type, "agent.request");
  // No key here is spelled exactly like the field, so the match falls back to ignoring case.
  ASSERT_TRUE(json::decode(R"({"TyPe":"agent.request"})", e));
  EXPECT_EQ(e.type, "agent.request");
}

TEST(JsonRead, NullAndAbsent) {
  Rec r;
  // A null for the whole record succeeds and sets nothing, just as null does for a plain member.
  ASSERT_TRUE(json::decode("null", r));
  EXPECT_EQ(r.s, "");
  ASSERT_TRUE(json::decode(R"({"ob":null,"ol":null,"in":null,"r":null})", r));
  EXPECT_FALSE(r.ob);
  EXPECT_FALSE(r.ol);
  EXPECT_FALSE(r.in);
  EXPECT_TRUE(r.r.present());  // a raw target keeps the text, null included
  EXPECT_EQ(r.r.text(), "null");

  // An absent replayable and a false one must survive a round trip as different things: the first
  // encodes to {} and the second keeps its member.
  bus::RoutingMeta m;
  ASSERT_TRUE(json::decode(R"({"replayable":false})", m));
  ASSERT_TRUE(m.replayable);
  EXPECT_EQ(*json::encode(m), R"({"replayable":false})");
  bus::RoutingMeta none;
  ASSERT_TRUE(json::decode(R"({})", none));
  EXPECT_FALSE(none.replayable);
  EXPECT_EQ(*json::encode(none), "{}");
}

TEST(JsonRead, WrongTypesFailTheWholeDecode) {
  // These are all well-formed JSON whose types do not fit. An integer field refuses a fraction, an
  // exponent even where the value is whole (1e2), and 9223372036854775808, one above the largest
  // int64. A double refuses 1e400, and so does a Value for 1e999, since neither fits.
  const std::string cases[] = {
      R"({"i":"5"})",     R"({"i":1.5})",        R"({"i":1e2})",   R"({"i":9223372036854775808})",
      R"({"i":true})",    R"({"s":5})",          R"({"s":[]})",    R"({"b":"true"})",
      R"({"b":0})",       R"({"d":"1"})",        R"({"d":1e400})", R"({"in":"x"})",
      R"({"in2":[1]})",   R"({"l":{}})",         R"({"l":[1]})",   R"({"m":[]})",
      R"({"m":{"a":1}})", R"({"ol":[1.5]})",     R"([1])",         R"("text")",
      R"({"any":{"x":1e999}})",
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = json::decode(c, r);
    ASSERT_FALSE(res) << c;
    EXPECT_TRUE(res.error().text().starts_with("json: cannot unmarshal ")) << res.error().text();
  }
  Rec r;
  auto res = json::decode(R"({"i":1.5})", r);
  // The message names the field by its JSON name and quotes the offending number, while for a
  // string only the kind is given.
  EXPECT_EQ(res.error().text(), "json: cannot unmarshal number 1.5 into field i of type int64");
  bus::Envelope e;
  res = json::decode(R"({"ts":"5"})", e);
  EXPECT_EQ(res.error().text(), "json: cannot unmarshal string into field ts of type int64");
  EXPECT_FALSE(json::decode(R"({"seq":1.5})", e));
  EXPECT_FALSE(json::decode(R"({"ack":"x"})", e));
  // A syntax error later in the text wins over an earlier type error.
  res = json::decode(R"({"ts":"5","x":})", e);
  EXPECT_EQ(res.error().text(), "invalid character '}' looking for beginning of value");
}

TEST(JsonRead, Integers) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const Case cases[] = {{"0", 0}, {"-0", 0}, {"42", 42}, {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    // Starts at 1, which no case wants, so a decode that reports success without storing anything
    // is caught.
    std::int64_t v = 1;
    ASSERT_TRUE(json::decode(c.in, v)) << c.in;
    EXPECT_EQ(v, c.want);
  }
  double d = 0;
  ASSERT_TRUE(json::decode("1e-400", d));  // underflow reads as zero
  EXPECT_EQ(d, 0);
}

TEST(JsonRead, Strings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u65e5\u2028")", "A\xc3\xa9\xe6\x97\xa5\xe2\x80\xa8"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe6\x97\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"0123456789abcdef0123456789\\n0123456789abcdef\"", "0123456789abcdef0123456789\n0123456789abcdef"},
  };
  for (const auto& c : cases) {
    std::string s;
    auto res = json::decode(c.in, s);
    ASSERT_TRUE(res) << c.in << ": " << res.error().text();
    EXPECT_EQ(s, c.want) << c.in;
  }
  // Keys with escapes or bad bytes still match.
  Rec r;
  ASSERT_TRUE(json::decode(R"({"\u0073":"via escape"})", r));
  EXPECT_EQ(r.s, "via escape");
}

TEST(JsonRead, SyntaxErrors) {
  struct Case {
    std::string in, want;
  };
  // Text that stops too early and text with a wrong character are worded differently. A leading
  // zero ends its number, so in "01" the 1 is reported as coming after the top-level value, while
  // "1." merely ends too soon.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"s":)", "unexpected end of JSON input"},
      {R"({"s":"ab)", "unexpected end of JSON input"},
      {R"({"s":"a\)", "unexpected end of JSON input"},
      {R"({"s":"\u12)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"tr", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"tru e", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    // A Value takes JSON of whatever type, so a failure here can come only from the syntax.
    json::Value v;
    auto res = json::decode(c.in, v);
    ASSERT_FALSE(res) << c.in;
    EXPECT_EQ(res.error().text(), c.want) << c.in;
  }
  json::Value v;
  EXPECT_TRUE(json::decode("", v).error().is(ErrorKind::EndOfInput));
  EXPECT_TRUE(json::decode("{} \r\n\t", v));
}

TEST(JsonRead, ContainerSyntaxErrorsReadAlikeEveryWay) {
  // Each text is read as the value of a member of each kind below, as a
  // Value of its own and by validate: all word the error the same.
  struct Case {
    std::string in, want;
  };
  const Case objects[] = {
      {R"({"a" "x"})", "invalid character '\"' after object key"},
      {R"({"a":"x" "b":"y"})", "invalid character '\"' after object key:value pair"},
      {R"({"a":"x"])", "invalid character ']' after object key:value pair"},
      {R"({"a":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({ 1:"x"})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a\q":"x"})", "invalid character 'q' in string escape code"},
      {R"({"a":"x", "\u00e9" : ["y")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
  };
  const Case arrays[] = {
      {R"(["x" "y"])", "invalid character '\"' after array element"},
      {R"(["x"})", "invalid character '}' after array element"},
      {R"(["x",])", "invalid character ']' looking for beginning of value"},
      {R"([,])", "invalid character ',' looking for beginning of value"},
      {R"([ "x", {"a":"y"})", "unexpected end of JSON input"},
      {R"(["x",)", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
  };
  // A record, maps of texts and of values, raw text and an unknown member.
  const char* const objectMembers[] = {"in2", "m", "any", "r", "unknown"};
  // A vector, an optional one, raw text and an unknown member.
  const char* const arrayMembers[] = {"l", "ol", "r", "unknown"};
  // The text put together for a member deliberately lacks the outer closing brace. With one, a
  // cut-off case such as {"a" would report an invalid '}' after the object key instead of the end
  // of input.
  auto check = [](const Case& c, const auto& members) {
    for (const char* m : members) {
      Rec r;
      auto res = json::decode(std::string(R"({")") + m + "\":" + c.in, r);
      ASSERT_FALSE(res) << m << " " << c.in;
      EXPECT_EQ(res.error().text(), c.want) << m << " " << c.in;
    }
    json::Value v;
    auto res = json::decode(c.in, v);
    ASSERT_FALSE(res) << c.in;
    EXPECT_EQ(res.error().text(), c.want) << c.in;
    // validate returns the error itself, so a filled result means the text is invalid.
    auto invalid = json::validate(c.in);
    ASSERT_TRUE(invalid) << c.in;
    EXPECT_EQ(invalid->text(), c.want) << c.in;
  };
  for (const auto& c : objects) check(c, objectMembers);
  for (const auto& c : arrays) check(c, arrayMembers);
}

TEST(JsonRead, FirstValueOfAStream) {
  Rec r;
  // Nothing but blanks before the end reads as "EOF", which lets a caller tell a finished stream
  // from a value cut in the middle, "unexpected EOF". decode words both as an unexpected end of
  // JSON input.
  auto res = json::decodeFirst("", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "EOF");
  EXPECT_TRUE(res.error().is(ErrorKind::EndOfInput));
  EXPECT_EQ(json::decodeFirst(" \n ", r).error().text(), "EOF");
  EXPECT_EQ(json::decodeFirst(R"({"s":)", r).error().text(), "unexpected EOF");
  // Reading stops after the first value, so the invalid text at the end does not matter.
  ASSERT_TRUE(json::decodeFirst(R"( {"s":"first"} {"s":"second"} not json)", r));
  EXPECT_EQ(r.s, "first");
}

TEST(JsonRead, DepthLimit) {
  // The brackets balance, so the depth, one level past the limit, is the sole thing wrong with
  // this text.
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  json::Value v;
  auto res = json::decode(deep, v);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "exceeded max depth");
  EXPECT_FALSE(json::validate(deep) == std::nullopt);

  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(json::decode(ok, v));
}

TEST(JsonAny, RoundTripSortsKeysAndNumbersGoThroughDoubles) {
  json::Value v;
  ASSERT_TRUE(json::decode(R"({"b":[1,"x",null,true,{"z":1,"a":2.50}],"a":1.0,"c":1e2,"B":-0})", v));
  // Keys are sorted by byte at each level, B before a, and numbers take their shortest form: 2.50
  // becomes 2.5 and 1e2 becomes 100, while -0 keeps its sign.
  EXPECT_EQ(*json::encode(v), R"({"B":-0,"a":1,"b":[1,"x",null,true,{"a":2.5,"z":1}],"c":100})");
  // The shortest digits that read back, padded with zeros.
  ASSERT_TRUE(json::decode("12345678901234567890", v));
  EXPECT_EQ(*json::encode(v), "12345678901234567000");
  // Doubles of this size lie 256 apart, so the last digits do not survive a Value. A nanosecond
  // timestamp must be read into an integer field, as the envelope's ts is, to come back unchanged.
  ASSERT_TRUE(json::decode("1765767600123456789", v));
  EXPECT_EQ(*json::encode(v), "1765767600123456800");
}

TEST(JsonEnvelope, SampleRoundTrip) {
  // Written in the encoder's own member order and compact form, since the test wants the same
  // bytes back. The payload's keys are not in sorted order, so it must not pass through a map that
  // sorts them, as a Value's keys are.
  const std::string sample =
      R"({"id":"d0k3vq8s1hfk0a3p9m2g","type":"agent.tool_call","version":"1.1","ts":1765767600123456789,)"
      R"("source":"research","topic":"agent.t42","durable":true,"ttl":2592000,)"
      R"("persistent_meta":{"role":"assistant","thread_id":"t42"},)"
      R"("payload":{"tool_name":"list_routes","tool_use_id":"call_8f3KzQ1","input":{"venue":"fx","limit":20},)"
      R"("output":"[\n  {\n    \"route_id\": \"r1\"\n  }\n]"}})";
  bus::Envelope e;
  auto res = json::decode(sample, e);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(e.ts, 1765767600123456789);
  EXPECT_EQ(e.persistentMeta.at("thread_id").asString(), "t42");
  auto out = json::encode(e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, sample);
}

TEST(JsonEnvelope, CommandFrames) {
  // The absent body is left out here and the empty topic is left out of the pub command below, so
  // a command carries just the members it uses. The > in the topic is escaped like in other
  // strings.
  bus::ClientCmd sub{"sub", "agent.openai.>", std::nullopt};
  EXPECT_EQ(*json::encode(sub), R"({"cmd":"sub","topic":"agent.openai.\u003e"})");
  bus::Envelope e;
  e.id = "x";
  bus::ClientCmd pub{"pub", "", e};
  EXPECT_EQ(*json::encode(pub),
            R"({"cmd":"pub","body":{"id":"x","type":"","version":"","ts":0,"source":"","topic":"","payload":null}})");
}

}  // namespace
}  // namespace tl

namespace tl {
namespace {

// Valid JSON string literals made of random pieces: plain runs, one-letter
// escapes, \u escapes, raw multi-byte runes, bytes that are not UTF-8, and
// '<' '>' '&' as they are.
std::string randomLiteral(std::mt19937& rng) {
  static const char* pieces[] = {"plain text ", "x", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                 "\\u00e9", "\\u003c", "\\u003C", "\\u0001", "\\u0008", "\\u2028", "\\ud83d\\ude00",
                                 "\\ud800", "caf\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xff",
                                 "\xe6\x97", "<", ">", "&", "0123456789abcdef"};
  // Up to 40 pieces are joined; a count of zero gives the empty literal "".
  std::uniform_int_distribution<int> count(0, 40), pick(0, static_cast<int>(std::size(pieces)) - 1);
  std::string s = "\"";
  for (int i = count(rng); i > 0; --i) s += pieces[pick(rng)];
  return s + "\"";
}

TEST(JsonStr, KeepsTheLiteralOnlyWhenWritingReproducesIt) {
  // The fixed seed makes the generator repeat its sequence, so a failing literal turns up again on
  // the next run.
  std::mt19937 rng(12345);
  int literals = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string lit = randomLiteral(rng);
    std::string text;
    ASSERT_TRUE(json::decode(lit, text)) << lit;
    json::Str s;
    ASSERT_TRUE(json::decode(lit, s)) << lit;
    EXPECT_EQ(s.text(), text) << lit;
    std::string again;
    json::appendString(again, text);
    EXPECT_EQ(s.isLiteral(), again == lit) << lit;
    std::string written;
    s.appendJson(written);
    // Whether or not the literal was kept, what Str writes must equal the escaped text, so callers
    // cannot tell the two apart by their output.
    EXPECT_EQ(written, again) << lit;
    literals += s.isLiteral();
  }
  EXPECT_GT(literals, 100);  // the random mix does produce canonical literals

  // Malformed literals fail as strings do.
  const std::string longPart(40, 'a');
  // The 40-character runs put the fault well inside the literal, with more text after it, in
  // addition to the short forms where it comes almost at once.
  const std::vector<std::string> malformed = {"\"abc", "\"a\\x\"", "\"a\nb\"", "\"\\u12\"", "\"" + longPart + "\\x" + longPart + "\"",
                                        "\"" + longPart + "\n" + longPart + "\"", "\"" + longPart + "\\u12zz" + longPart + "\"",
                                        "\"" + longPart};
  for (const std::string& bad : malformed) {
    json::Str s;
    std::string t;
    auto a = json::decode(bad, s);
    auto b = json::decode(bad, t);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().text(), b.error().text());
  }
}

TEST(JsonString, RandomLiteralsDecodeTheSameEveryWay) {
  // The block-at-a-time decoder against the byte-at-a-time one: a string
  // decoded alone, and as a member after keys of different lengths (so
  // escapes and runes fall on every block offset).
  std::mt19937 rng(777);
  for (int n = 0; n < 2000; ++n) {
    std::string lit = randomLiteral(rng);
    std::string whole;
    ASSERT_TRUE(json::decode(lit, whole));
    // The literal starts at offset pad + 4 of the object, so the pads 0, 5, 10 and 15 put it at 4,
    // 9, 14 and 19. Pad 0 also makes the key empty, which is a valid name.
    for (int pad = 0; pad < 16; pad += 5) {
      std::string obj = "{\"" + std::string(static_cast<std::size_t>(pad), 'k') + "\":" + lit + "}";
      std::map<std::string, std::string> m;
      ASSERT_TRUE(json::decode(obj, m)) << obj;
      // The object has a single member, so the first entry is the one just decoded.
      EXPECT_EQ(m.begin()->second, whole) << obj;
    }
  }
}

}  // namespace
}  // namespace tl
