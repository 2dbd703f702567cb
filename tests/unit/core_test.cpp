/*
 * Exercises the core helpers from the bottom up: errors, JSON, text, durations, time, paths and
 * files, secrets, a library opened on demand, logging, threads and service notification. Most
 * tests walk a table of cases and name the current row with SCOPED_TRACE, so a failure points at
 * its input. File tests work in a TempDir that disappears with its scope. Several tests change
 * state of the whole process, such as the umask, TZ, a resource limit, environment variables, the
 * log sink or a standard descriptor, and must put it back, or later tests would run under it.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/archive_api.h"
#include "core/dynlib.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/service.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/time.h"

namespace kvr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "kvr-core-test-XXXXXX").string();
    // A constructor cannot use the ASSERT macros, which return from the function, and no test
    // could go on without its directory.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins by plain concatenation, so odd names such as "x//y/" or "a/." reach the function under
  // test as written.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sorted because a directory is listed in no fixed order. Names starting with a dot are included,
// which is how forgotten ".kvr-" files show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads without the project's own ReadFile, so a fault there cannot hide one in the writers. A
// file that cannot be opened reads as empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` with each ".kvr-<digits>" temporary name as ".kvr-N".
std::string maskTempNames(std::string text) {
  // The search goes on one past the match, so a replaced name is not found again. For example
  // ".kvr-123 x .kvr-45" becomes ".kvr-N x .kvr-N".
  for (std::size_t at = text.find(".kvr-"); at != std::string::npos; at = text.find(".kvr-", at + 1)) {
    std::size_t end = at + 5;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at + 5, end - at - 5, "N");
  }
  return text;
}

// Negative nanoseconds are allowed: At(0, -500'000'000) is half a second before 1970.
SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return SystemTime(std::chrono::seconds(unix_seconds)) + std::chrono::nanoseconds(nanos);
}

// ---- error ------------------------------------------------------------------

TEST(ErrorTest, WrapKeepsKindAndReadsDownTheChain) {
  // Two wraps around an errno error: Text() joins the parts from the outside in, message() gives
  // the outermost part, and the kind set by ENOENT survives both wraps.
  Error err = Wrap("download java", Wrap("fetch", ErrnoError("open", "/x", ENOENT)));
  EXPECT_EQ(err.Text(), "download java: fetch: open /x: no such file or directory");
  EXPECT_EQ(err.message(), "download java");
  EXPECT_EQ(err.kind(), ErrorKind::NotExist);
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));
  EXPECT_FALSE(Is(err, ErrorKind::Permission));
  EXPECT_EQ(ErrnoError2("rename", "/a", "/b", EXDEV).Text(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(ErrnoError("mkdir", "/opt/kvr", EACCES).kind(), ErrorKind::Permission);
  EXPECT_EQ(fmt::format("{}", Wrap("step", Error("cause"))), "step: cause");
}

// ---- JSON writer ------------------------------------------------------------

TEST(JsonStringTest, EscapesLikeGo) {
  struct Case { std::string name, input, want; };
  const Case cases[] = {
      {"html", "a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"raw non-ascii and DEL", "é€😀\x7f/'", "\"é€😀\x7f/'\""},
      {"valid U+FFFD stays raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone 0xff", "a\xff" "b", R"("a\ufffdb")"},
      {"continuation byte alone", "\x80", R"("\ufffd")"},
      {"truncated sequence", "\xe2\x82" "a", R"("\ufffd\ufffda")"},
      {"truncated at end", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string shows that the function appends and does not overwrite.
    std::string out = "prefix:";
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(JsonWriterTest, DoubleInGoForm) {
  struct Case { std::string name; double input; std::string want; };
  // Plain notation holds from 1e-6 up to, but not including, 1e21; outside that range an exponent
  // is used, without padding zeros. NaN and infinity have no JSON form and become null.
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integer", 100.0, "100"},
      {"fraction", 1.5, "1.5"},
      {"shortest digits", 0.1 + 0.2, "0.30000000000000004"},
      {"smallest plain", 1e-6, "0.000001"},
      {"first exponent below", 1e-7, "1e-7"},
      {"negative small", -2.5e-7, "-2.5e-7"},
      {"small with digits", 1.5e-10, "1.5e-10"},
      {"three-digit negative exponent", 1e-100, "1e-100"},
      {"largest plain", 1e20, "100000000000000000000"},
      {"first exponent above", 1e21, "1e+21"},
      {"large", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"denormal", 5e-324, "5e-324"},
      {"NaN", std::nan(""), "null"},
      {"infinity", -INFINITY, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonWriter().Double(c.input).str(), c.want);
  }
}

TEST(JsonWriterTest, CompactDocument) {
  // The calls state only structure and values; the writer puts in commas and colons by itself,
  // also after empty containers and between nested ones.
  JsonWriter w;
  w.BeginObject()
      .Field("name", "a<b")
      .Field("vmid", 5001)
      .Field("ok", true)
      .Key("none").Null()
      .Key("empty").StringList({})
      .Key("ports").IntList({1, -2})
      .Key("obj").BeginObject().EndObject()
      .Key("big").Uint(UINT64_MAX)
      .Key("nested").BeginArray().BeginObject().Field("x", int64_t{1}).EndObject().BeginArray().EndArray().EndArray()
      .EndObject();
  // Finish(true) ends the document with a newline; the indented test below shows that
  // Finish(false) adds none.
  EXPECT_EQ(w.Finish(true),
            R"({"name":"a\u003cb","vmid":5001,"ok":true,"none":null,"empty":[],"ports":[1,-2],"obj":{},)"
            R"("big":18446744073709551615,"nested":[{"x":1},[]]})" "\n");
}

TEST(JsonWriterTest, IndentedLikeMarshalIndent) {
  {
    JsonWriter w(JsonWriter::Style::Indented);
    w.BeginObject().Field("vmid", 5001).Key("ports").IntList({25565}).Field("memory_mb", 0).EndObject();
    EXPECT_EQ(w.Finish(false), "{\n  \"vmid\": 5001,\n  \"ports\": [\n    25565\n  ],\n  \"memory_mb\": 0\n}");
  }
  {
    JsonWriter w(JsonWriter::Style::Indented);
    w.BeginObject()
        .Key("a").StringList({})
        .Key("b").BeginObject().EndObject()
        .Key("c").BeginArray().BeginObject().Field("x", true).EndObject().StringList({"p", "q"}).EndArray()
        .EndObject();
    // Two spaces per level, but empty lists and objects stay closed on one line as [] and {}, even
    // between indented neighbours.
    EXPECT_EQ(w.Finish(true),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    {\n"
              "      \"x\": true\n"
              "    },\n"
              "    [\n"
              "      \"p\",\n"
              "      \"q\"\n"
              "    ]\n"
              "  ]\n"
              "}\n");
  }
  EXPECT_EQ(JsonWriter(JsonWriter::Style::Indented).BeginArray().EndArray().str(), "[]");
}

TEST(JsonWriterTest, ValueKeepsDocumentOrderAndNumberKinds) {
  // The keys are deliberately out of alphabetical order. 18446744073709551615 is the largest
  // 64-bit unsigned value and would lose digits as a double, while 1e2 is read as a floating
  // number and comes back as 100.
  const std::string text =
      R"({"z":1,"a":[1.5,-2,18446744073709551615,1e2,"x<y",null,true,false],"m":{"k":{}},"e":[]})";
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(JsonWriter().Value(*doc).str(),
            R"({"z":1,"a":[1.5,-2,18446744073709551615,100,"x\u003cy",null,true,false],"m":{"k":{}},"e":[]})");
}

// ---- JSON parsing and binding -----------------------------------------------

TEST(ParseJsonTest, WholeDocumentsOnly) {
  struct Case { std::string name, input; bool ok; };
  // Blanks around a document are fine and a bare scalar counts as one, but anything else after the
  // first value is an error.
  const Case cases[] = {
      {"object with blanks around", " \n{\"a\":1}\t ", true},
      {"scalar", "42", true},
      {"empty", "", false},
      {"trailing garbage", "{} x", false},
      {"two documents", "{}{}", false},
      {"unterminated", "{\"a\":", false},
      {"bare word", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseJson(c.input);
    EXPECT_EQ(doc.has_value(), c.ok);
    if (!doc) {
      EXPECT_EQ(doc.error().kind(), ErrorKind::InvalidInput);
      // Compares just the fixed start, since the rest is the parser's own description of the
      // problem.
      EXPECT_TRUE(doc.error().Text().starts_with("invalid JSON: ")) << doc.error().Text();
    }
  }
}

TEST(ParseJsonTest, LastDuplicateWinsInItsOwnPlace) {
  // The first "a" vanishes together with its place: the order becomes b, a, c, with the later
  // value. The same holds one level down, where x ends as [2].
  auto doc = ParseJson(R"({"a":1,"b":{"x":1,"x":[2]},"a":{"y":3},"c":0})");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(JsonWriter().Value(*doc).str(), R"({"b":{"x":[2]},"a":{"y":3},"c":0})");
}

// A body of 1 MiB can nest half a million levels. Copying and writing a
// document recurse once per level, so past the bound the text is refused
// rather than taking the process down with a stack overflow (found through
// the mod_metadata fuzz target: an object nested deep followed by another
// member was copied level by level when its parent grew).
TEST(ParseJsonTest, NestingIsBounded) {
  // Builds `depth` openings, a 1 and the matching closings: depth 2 gives [[1]] for lists and
  // {"a":{"a":1}} for objects.
  auto nested = [](int depth, bool objects) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += objects ? R"({"a":)" : "[";
      close += objects ? "}" : "]";
    }
    return open + "1" + close;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "lists");
    // The enclosing object is a level too, so kMaxJsonDepth - 1 inner levels are the most that
    // fit. The member "w" after the deep one makes the parent grow while it already holds the
    // nested value.
    auto deepest = ParseJson(R"({"v":)" + nested(kMaxJsonDepth - 1, objects) + R"(,"w":1})");
    ASSERT_TRUE(deepest) << deepest.error().Text();
    // The fixed text {"v":1,"w":1} has 13 characters; an object level adds the 6 of {"a":} and a
    // list level the 2 of []. With a bound of 512, lists give 13 + 2 * 511 = 1035.
    EXPECT_EQ(JsonWriter().Value(*deepest).str().size(), 13 + (objects ? 6u : 2u) * (kMaxJsonDepth - 1));

    auto deeper = ParseJson(R"({"v":)" + nested(kMaxJsonDepth, objects) + R"(,"w":1})");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(deeper.error().Text(), "invalid JSON: nesting deeper than 512 levels");

    auto huge = ParseJson(R"({"v":)" + nested(500'000, objects) + R"(,"w":1})");
    EXPECT_FALSE(huge);
  }
}

// The target of the binding tests. Defaults such as "keep", 7 and 8 differ from the zero values,
// so a field left alone can be told from one that was reset.
struct Record {
  std::string game = "keep";
  int64_t vmid = 7;
  int port = 8;
  bool eula = false;
  std::vector<std::string> paths = {"keep"};
  // Optional, because null and [] must stay apart here: null makes the list absent, [] makes it
  // present and empty.
  std::optional<std::vector<int64_t>> ports = std::vector<int64_t>{9};
  bool operator==(const Record&) const = default;
};

// Binds references to the fields of `r` and then decodes into them, so the binding must come
// before Decode and `r` must outlive `f`. The record is changed in place, which lets keys that are
// absent keep the caller's values.
Result<void> decodeRecord(std::string_view text, Record& r) {
  JsonFields f;
  f.Bind("game", r.game).Bind("vmid", r.vmid).Bind("port", r.port).Bind("eula", r.eula);
  f.Bind("paths", r.paths).Bind("ports", r.ports);
  return f.Decode(text);
}

TEST(JsonFieldsTest, DecodesLeniently) {
  struct Case { std::string name, input; Record want; };
  // Starts from the defaults and applies the change, so a row lists only the fields its input is
  // meant to alter.
  auto with = [](auto change) {
    Record r;
    change(r);
    return r;
  };
  // Null is not handled alike everywhere: a plain field keeps its value, the optional list is
  // reset, and a null inside a list becomes "" or 0. Duplicates are settled after case is folded,
  // so the last of vmid and VMID wins.
  const Case cases[] = {
      {"exact keys", R"({"game":"mc","vmid":5001,"port":-1,"eula":true,"paths":["a","b"],"ports":[1,2]})",
       with([](Record& r) {
         r.game = "mc";
         r.vmid = 5001;
         r.port = -1;
         r.eula = true;
         r.paths = {"a", "b"};
         r.ports = std::vector<int64_t>{1, 2};
       })},
      {"keys in another case", R"({"GAME":"mc","VmId":1})", with([](Record& r) {
         r.game = "mc";
         r.vmid = 1;
       })},
      {"unknown keys ignored", R"({"extra":{"deep":[1,"x"]},"vmid":2})", with([](Record& r) { r.vmid = 2; })},
      {"null leaves fields", R"({"game":null,"vmid":null,"eula":null,"paths":null})", Record{}},
      {"null list of integers is absent", R"({"ports":null})", with([](Record& r) { r.ports.reset(); })},
      {"empty lists", R"({"paths":[],"ports":[]})",
       with([](Record& r) {
         r.paths.clear();
         r.ports = std::vector<int64_t>{};
       })},
      {"null elements are zero values", R"({"paths":[null,"a"],"ports":[null,3]})",
       with([](Record& r) {
         r.paths = {"", "a"};
         r.ports = std::vector<int64_t>{0, 3};
       })},
      {"last duplicate wins", R"({"vmid":1,"VMID":2,"vmid":3})", with([](Record& r) { r.vmid = 3; })},
      {"last duplicate wins across case", R"({"vmid":1,"vmid":2,"VMID":3})", with([](Record& r) { r.vmid = 3; })},
      {"integer limits", R"({"vmid":-9223372036854775808,"port":2147483647})",
       with([](Record& r) {
         // Both numbers are the exact ends of their types, one for the 64-bit field and one for
         // the int field.
         r.vmid = INT64_MIN;
         r.port = INT_MAX;
       })},
      {"null document", "null", Record{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record got;
    auto r = decodeRecord(c.input, got);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonFieldsTest, WrongTypesFail) {
  struct Case { std::string name, input, want; };
  // The message names the field as it was bound, not as the input spelled it: "Eula" is reported
  // as "eula". 1e2 is refused for an integer although its value is whole, and is printed as 100.
  // The range follows the bound type, so 2147483648 is too large for port but would fit vmid.
  const Case cases[] = {
      {"string for integer", R"({"vmid":"5001"})", R"(json: cannot decode string into field "vmid" of type integer)"},
      {"number for string", R"({"game":5})", R"(json: cannot decode number into field "game" of type string)"},
      {"string for bool", R"({"eula":"true"})", R"(json: cannot decode string into field "eula" of type boolean)"},
      {"object for list", R"({"paths":{}})", R"(json: cannot decode object into field "paths" of type list of strings)"},
      {"fraction for integer", R"({"vmid":1.5})", R"(json: cannot decode number 1.5 into field "vmid" of type integer)"},
      {"exponent for integer", R"({"port":1e2})", R"(json: cannot decode number 100 into field "port" of type integer)"},
      {"beyond int", R"({"port":2147483648})",
       R"(json: cannot decode number 2147483648 into field "port" of type integer)"},
      {"below int", R"({"port":-2147483649})",
       R"(json: cannot decode number -2147483649 into field "port" of type integer)"},
      {"beyond int64", R"({"vmid":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into field "vmid" of type integer)"},
      {"wrong element", R"({"paths":["a",1]})",
       R"(json: cannot decode number into an element of field "paths" of type list of strings)"},
      {"fraction element", R"({"ports":[1,2.5]})",
       R"(json: cannot decode number 2.5 into an element of field "ports" of type list of integers)"},
      {"key matched by case", R"({"Eula":1})", R"(json: cannot decode number into field "eula" of type boolean)"},
      {"array document", "[1]", "json: cannot decode array into an object"},
      {"string document", R"("x")", "json: cannot decode string into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record got;
    auto r = decodeRecord(c.input, got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  Record got;
  // Broken syntax fails before any binding and carries the parser's prefix instead of a field
  // name.
  auto r = decodeRecord("{", got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text();
}

TEST(JsonFieldsTest, ExactKeyBeforeFirstCaseInsensitiveOne) {
  std::string lower = "-";
  std::string upper = "-";
  JsonFields f;
  f.Bind("id", lower).Bind("ID", upper);
  // "ID" goes to its exact match although the other name was bound first. "Id" matches neither
  // exactly, so it goes to the first binding that matches without regard to case, which is
  // `lower`.
  ASSERT_TRUE(f.Decode(R"({"ID":"exact","Id":"folded"})"));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");
}

// ---- text -------------------------------------------------------------------

TEST(QuoteTest, PercentQForm) {
  struct Case { std::string name, input, want; };
  // Printable characters stay raw, while invisible ones such as the soft hyphen or a zero-width
  // space are escaped, so a log line cannot hide them. Bytes that are not valid UTF-8 show one by
  // one as \x escapes, unlike JSON output, which replaces them.
  const Case cases[] = {
      {"plain", "1.x", R"("1.x")"},
      {"quote", R"(a"b)", R"("a\"b")"},
      {"backslash", R"(a\b)", R"("a\\b")"},
      {"single quote raw", "it's", R"("it's")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control and DEL", std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable non-ascii raw", "é世😀", R"("é世😀")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero-width and bidi", "\u200b\u202e\u2066", R"("\u200b\u202e\u2066")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"tag character", "\U000e0001", R"("\U000e0001")"},
      {"private use", "\ue000\U0010ffff", R"("\ue000\U0010ffff")"},
      {"combining mark raw", "e\u0301", "\"e\u0301\""},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "\xe2\x82" "a", R"("\xe2\x82a")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
  // List items are separated by a blank, not a comma, and are quoted one by one, so a name that
  // contains a blank stays recognisable.
  EXPECT_EQ(QuoteList({"world", "server.properties"}), R"(["world" "server.properties"])");
  EXPECT_EQ(QuoteList({"a\"b"}), R"(["a\"b"])");
  EXPECT_EQ(QuoteList({}), "[]");
}

TEST(DurationTest, Format) {
  struct Case { std::string name; Duration input; std::string want; };
  // Below one second a single unit of ns, µs or ms is used. From a second on, smaller units are
  // kept even when zero, as in 1h0m0s. The smallest value is one nanosecond further from zero than
  // the largest, so it cannot simply be negated and printed.
  const Case cases[] = {
      {"zero", 0s, "0s"},
      {"seconds", 30s, "30s"},
      {"one minute", 60s, "1m0s"},
      {"two minutes", 120s, "2m0s"},
      {"five minutes", 300s, "5m0s"},
      {"thirty minutes", 30min, "30m0s"},
      {"hour and a half", 90min, "1h30m0s"},
      {"one hour", 1h, "1h0m0s"},
      {"fraction of a second", 1500ms, "1.5s"},
      {"nanoseconds past a minute", 1min + 1ns, "1m0.000000001s"},
      {"milliseconds", 500ms, "500ms"},
      {"fractional milliseconds", 1'000'001ns, "1.000001ms"},
      {"microseconds", 1500ns, "1.5\u00b5s"},
      {"nanoseconds", 999ns, "999ns"},
      {"negative", -1500ms, "-1.5s"},
      {"negative small", -5ns, "-5ns"},
      {"largest", Duration::max(), "2562047h47m16.854775807s"},
      {"smallest", Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.input), c.want);
  }
}

TEST(DurationTest, Parse) {
  struct Case { std::string name, input; Duration want; };
  // Digits below a nanosecond are cut off, so 0.0000000001s is 0, and a very long fraction must
  // not overflow. The last row is a magnitude that fits only together with its minus sign.
  const Case cases[] = {
      {"seconds", "90s", 90s},
      {"minutes and seconds", "1m30s", 90s},
      {"fraction of an hour", "1.5h", 90min},
      {"negative", "-5s", -5s},
      {"plus sign", "+5s", 5s},
      {"zero with unit", "0s", 0s},
      {"every unit", "1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"micro sign", "1.5\u00b5s", 1500ns},
      {"greek mu", "2\u03bcs", 2us},
      {"leading point", ".5s", 500ms},
      {"trailing point", "5.s", 5s},
      {"fraction below a nanosecond", "0.0000000001s", 0s},
      {"long fraction", "1.00000000000000000000001s", 1s},
      {"largest", "2562047h47m16.854775807s", Duration::max()},
      {"smallest", "-9223372036854775808ns", Duration::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.input);
    ASSERT_TRUE(got) << got.error().Text();
    // Compares raw nanosecond counts, which are exact and print as plain numbers on failure.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(DurationTest, ParseFailures) {
  struct Case { std::string name, input, want; };
  // A unit runs up to the next digit or point, so "5 s" has the unit " s" and "1e3s" the unit "e".
  // Overflow is also caught in the sum: 2562047h and 48m each fit, but together they pass the
  // limit of 2562047h47m16.854775807s.
  const Case cases[] = {
      {"word", "abc", R"(invalid duration "abc")"},
      {"empty", "", R"(invalid duration "")"},
      {"sign only", "-", R"(invalid duration "-")"},
      {"point only", ".s", R"(invalid duration ".s")"},
      {"bare number", "45", R"(missing unit in duration "45")"},
      {"bare zero", "0", R"(missing unit in duration "0")"},
      {"last number without unit", "1h30", R"(missing unit in duration "1h30")"},
      {"unknown unit", "5d", R"(unknown unit "d" in duration "5d")"},
      {"blank before unit", "5 s", R"(unknown unit " s" in duration "5 s")"},
      {"exponent", "1e3s", R"(unknown unit "e" in duration "1e3s")"},
      {"quoted in q form", "5\t", R"(unknown unit "\t" in duration "5\t")"},
      {"just above largest", "9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"hours overflow", "2562048h", R"(invalid duration "2562048h")"},
      {"sum overflows", "2562047h48m", R"(invalid duration "2562047h48m")"},
      {"digits overflow", "99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(TextTest, FormatOctal) {
  // A leading zero marks the number as octal, but zero itself stays a single "0".
  EXPECT_EQ(FormatOctal(0644), "0644");
  EXPECT_EQ(FormatOctal(0755), "0755");
  EXPECT_EQ(FormatOctal(01777), "01777");
  EXPECT_EQ(FormatOctal(0), "0");
}

TEST(TextTest, ParseInt) {
  struct Case { std::string name, input; std::optional<int64_t> want; };
  // The whole text has to be the number: one optional sign, then decimal digits. Blanks and a
  // trailing carriage return are errors, so text read from a file has to be trimmed first.
  const Case cases[] = {
      {"plain", "42", 42},
      {"plus", "+42", 42},
      {"minus", "-42", -42},
      {"leading zeros", "007", 7},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"empty", "", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"blank before", " 1", std::nullopt},
      {"carriage return after", "1\r", std::nullopt},
      {"double sign", "--1", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"fraction", "1.0", std::nullopt},
      {"one past largest", "9223372036854775808", std::nullopt},
      {"one past smallest", "-9223372036854775809", std::nullopt},
      {"far too many digits", "99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseInt(c.input);
    // An ASSERT, because the lines below dereference both sides and must not run when just one
    // holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    }
  }
  // Bad syntax and a number that does not fit have different messages, though both are of the kind
  // InvalidInput.
  EXPECT_EQ(ParseInt("12a").error().Text(), R"(invalid integer "12a")");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(), R"(integer out of range "9223372036854775808")");
}

TEST(TextTest, TrimAndSplitAtUnicodeSpace) {
  struct Case { std::string name, input, trimmed; std::vector<std::string> fields; };
  // U+00A0 is a blank, but a lone byte 0xa0 is just invalid UTF-8 and is kept. U+3000 inside the
  // text survives Trim and still separates fields.
  const Case cases[] = {
      {"ascii blanks", " \t\n\v\f\ra b\r\n", "a b", {"a", "b"}},
      {"unicode spaces", "\u0085\u00a0x\u3000y\u2003\u2028", "x\u3000y", {"x", "y"}},
      {"runs inside", "a  \t b", "a  \t b", {"a", "b"}},
      {"zero-width space is no space", "\u200bx", "\u200bx", {"\u200bx"}},
      {"invalid bytes are no space", " \xff" "a\xa0 ", "\xff" "a\xa0", {"\xff" "a\xa0"}},
      {"only blanks", " \t ", "", {}},
      {"empty", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trim(c.input), c.trimmed);
    const auto fields = SplitFields(c.input);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields);
  }
}

TEST(TextTest, LowerAndEqualFold) {
  struct Case { std::string name, input, want; };
  // The length in bytes can change: the Kelvin sign takes three bytes and becomes the single byte
  // "k". Invalid bytes pass through unchanged.
  const Case lower[] = {
      {"ascii", "HeLLo-1", "hello-1"},
      {"latin-1", "ÀÉÎÕÜ×Þ", "àéîõü×þ"},
      {"latin extended", "ĀĒĹŽŸŠȘ", "āēĺžÿšș"},
      {"greek", "ΑΒΓΣΆΏ", "αβγσάώ"},
      {"cyrillic", "ДОМ ЁЇ", "дом ёї"},
      {"kelvin sign", "\u212a", "k"},
      {"invalid bytes kept", "\xff" "A\xc3", "\xff" "a\xc3"},
  };
  for (const Case& c : lower) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.input), c.want);
  }
  struct FoldCase { std::string a, b; bool want; };
  // Folding goes character by character, so a final sigma equals a capital one, but ß does not
  // equal SS, which has two letters. Invalid bytes are equal only to themselves.
  const FoldCase folds[] = {
      {"VMID", "vmid", true},
      {"Vmid", "vmi", false},
      {"É", "é", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"\u017f", "S", true},
      {"\u212a", "K", true},
      {"Straße", "STRASSE", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"", "", true},
  };
  for (const FoldCase& c : folds) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
}

// ---- time -------------------------------------------------------------------

TEST(TimeTest, UtcForms) {
  struct Case { std::string name; SystemTime input; std::string rfc3339, nano, stamp; int64_t unix_seconds; };
  // The nano form drops trailing zeros of the fraction but keeps leading ones: 1000 ns gives
  // .000001. Times before 1970 round down, so half a second before the epoch is second -1 with a
  // fraction of .5.
  const Case cases[] = {
      {"whole second", At(1776547106), "2026-04-18T21:18:26Z", "2026-04-18T21:18:26Z", "20260418T211826Z",
       1776547106},
      {"half second", At(1776547106, 500'000'000), "2026-04-18T21:18:26Z", "2026-04-18T21:18:26.5Z",
       "20260418T211826Z", 1776547106},
      {"nine digits", At(1776547106, 123'456'789), "2026-04-18T21:18:26Z", "2026-04-18T21:18:26.123456789Z",
       "20260418T211826Z", 1776547106},
      {"leading zeros kept", At(1738367999, 1'000), "2025-01-31T23:59:59Z", "2025-01-31T23:59:59.000001Z",
       "20250131T235959Z", 1738367999},
      {"before 1970 floors", At(0, -500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
       "19691231T235959Z", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.input), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(c.input), c.nano);
    EXPECT_EQ(FormatStampUTC(c.input), c.stamp);
    EXPECT_EQ(UnixSeconds(c.input), c.unix_seconds);
  }
}

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Sets or unsets the variable as it was found, then calls tzset so the C library takes up the
  // old zone again.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from being set to an empty string.
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalForms) {
  // A full rule instead of a zone name, so the test needs no zone database. In this notation "-1"
  // means one hour ahead of UTC; summer time runs from the last Sunday in March to the last Sunday
  // in October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Summer time, then winter time; the nanoseconds never round up.
  EXPECT_EQ(FormatLogPrefix(At(1776547106, 999'999'999)), "2026/04/18 23:18:26 ");
  EXPECT_EQ(FormatLocalDateTime(At(1776547106)), "2026-04-18 23:18:26");
  EXPECT_EQ(FormatLogPrefix(At(1767596889)), "2026/01/05 08:08:09 ");
  // One hour ahead of 23:59:59 UTC, so the day, and here the month as well, moves on.
  EXPECT_EQ(FormatLocalDateTime(At(1738367999)), "2025-02-01 00:59:59");
}

// ---- fs ---------------------------------------------------------------------

TEST(PathTest, CleanAndJoin) {
  struct Case { std::string input, want; };
  // Works on the text alone and looks up no file. A ".." removes the name before it, disappears at
  // the root, and stays when a relative path has nothing left to remove: in "abc/def/../../.." two
  // of them cancel def and abc, and the third remains.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/../../././../def", "../../def"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.want);
  }
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("/a/", "/b/"), "/a/b");
  // The joined text "/a/../../x" is cleaned afterwards, so ".." can climb out of the first part;
  // joining does not confine a path to it.
  EXPECT_EQ(JoinPath("/a", "../../x"), "/x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b/"), "b");
  // Differs from CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(FsTest, ReadFile) {
  TempDir dir;
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "a".
  const std::string data("a\0b\n", 4);
  ASSERT_TRUE(WriteFileAtomic(dir / "f", data, 0644));
  auto got = ReadFile(dir / "f");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, data);

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotExist);

  // A directory can be opened for reading, and only the read itself fails, which is why the
  // message starts with "read" and not "open".
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": is a directory");
}

TEST(FsTest, MkdirAll) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir / "a/b/c", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0755)) << "an existing directory is fine";
  EXPECT_TRUE(MkdirAll(dir / "x//y/", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  EXPECT_TRUE(MkdirAll(dir / "a/.", 0755));

  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x", 0644));
  // Both paths fail at the same place, and the error names the file that is in the way, not the
  // deeper path that was asked for.
  for (const std::string& path : {dir / "file", dir / "file/sub/deeper"}) {
    SCOPED_TRACE(path);
    auto r = MkdirAll(path, 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "mkdir " + (dir / "file") + ": not a directory");
  }
}

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  // Lists the temporary files that a write left next to its target; every test here expects none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& name : entries(dir_.path())) {
      if (name.starts_with(".kvr-")) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
};

TEST_F(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
  struct Case { mode_t umask, mode; };
  // Rows where a umask would remove bits are the telling ones: 0666 under 022 would come out as
  // 0644, and 0755 under 077 as 0700.
  const Case cases[] = {{022, 0644}, {022, 0666}, {022, 0600}, {077, 0644}, {077, 0755}, {0, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:o} mode {:o}", c.umask, c.mode));
    // The umask belongs to the process, so it is put back right after the call and before an
    // ASSERT can leave the loop.
    const mode_t old = ::umask(c.umask);
    const std::string path = dir_ / fmt::format("f{:o}{:o}", c.umask, c.mode);
    auto r = WriteFileAtomic(path, "data", c.mode);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().Text();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WriteFileAtomicTest, ReplacesByRename) {
  const std::string path = dir_ / "config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old and longer", 0600));
  // A reader holding the old file keeps the old bytes: the name moved to a new inode.
  std::ifstream reader(path);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old and longer");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(path, "", 0644));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(WriteFileAtomicTest, FailuresLeaveNoTemporaryFile) {
  // A directory where the file should go: the rename fails.
  const std::string target = dir_ / "target";
  // The directory is not empty, so nothing could quietly replace it.
  fs::create_directories(target + "/inside");
  auto r = WriteFileAtomic(target, "data", 0644);
  ASSERT_FALSE(r);
  // The temporary name differs from call to call, so its digits are masked before comparing.
  EXPECT_EQ(maskTempNames(r.error().Text()), "rename " + (dir_ / ".kvr-N ") + target + ": is a directory");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // No directory to create the temporary file in.
  r = WriteFileAtomic(dir_ / "missing/f", "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(maskTempNames(r.error().Text()), "open " + (dir_ / "missing/.kvr-N") + ": no such file or directory");
  EXPECT_EQ(r.error().kind(), ErrorKind::NotExist);

  // A write cut short by the file-size limit, after a first partial write.
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process. When it is ignored, a write beyond the limit fails
  // with an error that the function can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards without privileges. Of
  // the 100 bytes, the first 10 fit and the next write fails.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = WriteFileAtomic(dir_ / "big", std::string(100, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The limit and the handler are both restored before the next check, since a failed ASSERT
  // returns at once and would leave them in force for the rest of the run.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(maskTempNames(r.error().Text()), "write " + (dir_ / ".kvr-N") + ": file too large");
  // Neither "big" nor a temporary file is there: the directory from the first step is the one
  // entry left.
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"target"});
}

TEST(FsTest, RewriteFileKeepsModeAndRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string path = dir / "server.properties";
  const mode_t old_umask = ::umask(022);
  // 0666 under a umask of 022 becomes 0644. WriteFileAtomic, by contrast, sets the given mode
  // exactly.
  ASSERT_TRUE(RewriteFile(path, "new file", 0666));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644)) << "a new file's mode goes through the umask";
  // 0604 is a mode that neither the umask nor the 0644 passed below would produce, so finding it
  // afterwards shows that it was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  std::ifstream reader(path);
  ASSERT_TRUE(RewriteFile(path, "second", 0644));
  ::umask(old_umask);
  EXPECT_EQ(slurp(path), "second");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0604)) << "the old mode carries over";
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "new file") << "replaced, not truncated";

  const std::string target = dir / "target";
  ASSERT_TRUE(WriteFileAtomic(target, "keep", 0600));
  fs::create_symlink(target, dir / "link");
  // An ordinary open of a fifo waits for the other end, so a missing check would show as a test
  // that hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"link", "open " + (dir / "link") + ": is a symbolic link"},
      {"fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {"folder", "open " + (dir / "folder") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RewriteFile(dir / c.name, "x", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The target of the refused link still has its old content: nothing was written through it.
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "folder", "link", "server.properties", "target"}));
}

TEST(FsTest, ReadRegularFileRefusesLinksFifosAndLargeFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "12345", 0644));
  fs::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    size_t max;
    std::string want;  // the content, or the error
  };
  // The limit is inclusive: a file of 5 bytes passes with 5 and is refused with 4, and no
  // shortened content is returned.
  const Case cases[] = {
      {"f", 5, "12345"},
      {"f", 4, "read " + (dir / "f") + ": larger than 4 bytes"},
      {"link", 5, "open " + (dir / "link") + ": is a symbolic link"},
      {"fifo", 5, "read " + (dir / "fifo") + ": not a regular file"},
      {"missing", 5, "open " + (dir / "missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.max));
    auto got = ReadRegularFile(dir / c.name, c.max);
    // Content and error text share one column, so a row that succeeds by mistake shows what was
    // read.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

TEST(FsTest, ReadPrivateFileWantsTheCallersOwnFileWithoutGroupOrOtherBits) {
  TempDir dir;
  // Writes the file and then sets its owner; a group of -1 leaves the group unchanged. Giving a
  // file to another user needs root. An ASSERT in here ends just the lambda, not the test.
  const auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    ASSERT_TRUE(WriteFileAtomic(dir / name, "tok", mode));
    ASSERT_EQ(::chown((dir / name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  make("private", 0600, ::geteuid());
  make("read-only", 0400, ::geteuid());
  make("group", 0640, ::geteuid());
  make("others", 0604, ::geteuid());
  make("foreign", 0600, ::geteuid() + 1);
  fs::create_symlink(dir / "private", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    size_t room;
    std::string want;  // the content, or the error
  };
  // Only group and other bits count against a file, so 0400 passes as well as 0600. The room given
  // is the size limit, as the rows with 3 and 2 bytes for "tok" show.
  const Case cases[] = {
      {"private", 3, "tok"},
      {"read-only", 8, "tok"},
      {"private", 2, "read " + (dir / "private") + ": larger than 2 bytes"},
      {"group", 8, "open " + (dir / "group") + ": mode 0640 lets group or others in; want 0600"},
      {"others", 8, "open " + (dir / "others") + ": mode 0604 lets group or others in; want 0600"},
      {"foreign", 8, fmt::format("open {}: owned by uid {}, not by uid {}", dir / "foreign", ::geteuid() + 1, ::geteuid())},
      {"link", 8, "open " + (dir / "link") + ": is a symbolic link"},
      {"fifo", 8, "read " + (dir / "fifo") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.room));
    // The caller owns the buffer and its size is the limit. The function returns the number of
    // bytes it wrote, so just that part is compared.
    std::string buffer(c.room, '\0');
    auto got = ReadPrivateFile(dir / c.name, buffer);
    EXPECT_EQ(got ? buffer.substr(0, *got) : got.error().Text(), c.want);
  }
}

// ---- secrets ----------------------------------------------------------------

TEST(SecretTest, ConstantTimeEqualsOnlyTheWholeSecret) {
  struct Case {
    std::string given;
    bool want;
  };
  // Near misses: one character short, one too many, one in another case. The last row has an
  // explicit length of 13 to keep its final zero byte, which a comparison of C strings would
  // overlook.
  const Case cases[] = {
      {"s3cret-token", true}, {"", false},           {"s3cret-toke", false}, {"s3cret-token ", false},
      {"s3cret-tokeN", false}, {"S3cret-token", false}, {"s3cret-tokenx", false},
      {std::string("s3cret-token\0", 13), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.given));
    EXPECT_EQ(ConstantTimeEquals("s3cret-token", c.given), c.want);
  }
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(SecretTest, HeldInAMappingLeftOutOfCoreDumps) {
  auto secret = Secret::Copy("s3cret-token");
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ((*secret)->view(), "s3cret-token");
  // The mapping that holds it carries the "dd" (do not dump) flag.
  const auto at = reinterpret_cast<unsigned long>((*secret)->view().data());
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  std::string flags;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    // A line that starts a mapping has the form "begin-end ...", which fills both numbers. The
    // detail lines below it do not, and belong to the mapping seen last.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      // The end address is exclusive: it is the first byte after the mapping.
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      flags = line;
    }
  }
  // The blank in front makes sure that a whole flag is matched and not the end of one with the
  // next.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // One byte over the maximum must be refused, not cut off.
  EXPECT_FALSE(Secret::Copy(std::string(Secret::kMaxBytes + 1, 'x')));
}

// ---- libraries opened on demand -------------------------------------------

bool mapped(std::string_view soname) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(soname) != std::string::npos) return true;
  }
  return false;
}

TEST(OnDemandLibrary, OpenWhileLeasedAndGoneAfterTheLastLease) {
  // If the binary were linked with the library, it would stay mapped throughout and the later
  // checks could not tell an open lease from a closed one.
  ASSERT_FALSE(mapped("libarchive.so")) << "the test binary must not link it";
  {
    auto first = LeaseArchiveApi();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(mapped("libarchive.so"));
    {
      auto second = LeaseArchiveApi();
      ASSERT_TRUE(second);
      // Equal function addresses mean that both leases use the same loaded copy.
      EXPECT_EQ((*second)->read_new, (*first)->read_new) << "one opening shared";
    }
    EXPECT_TRUE(mapped("libarchive.so")) << "still leased";
    // Still usable after the memory release that follows a last lease elsewhere.
    ReleaseIdleMemory();
    // Calls into the library after the inner lease has ended, to show that the table held by the
    // first lease still points at mapped code.
    archive* a = (*first)->read_new();
    ASSERT_NE(a, nullptr);
    (*first)->read_free(a);
  }
  // The outer lease ended with the block above, and with it the last reason to keep the library
  // open.
  EXPECT_FALSE(mapped("libarchive.so"));
  auto again = LeaseArchiveApi();
  ASSERT_TRUE(again) << "opened anew";
  EXPECT_TRUE(mapped("libarchive.so"));
}

// ---- log --------------------------------------------------------------------

// What follows a stamp of the given shape ('9' stands for a digit), or nullopt.
std::optional<std::string> afterStamp(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (!ok) return std::nullopt;
  }
  return std::string(text.substr(shape.size()));
}

// The message of one logger line: the prefix stripped, exactly one newline at the end.
std::optional<std::string> logMessage(std::string_view line) {
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  return afterStamp(line, "9999/99/99 99:99:99 ");
}

// Reads the bracketed stamp. Lines from the lifecycle file are passed directly; lines from the
// logger go through logMessage first, because they carry both stamps.
std::optional<std::string> lifecycleMessage(std::string_view line) {
  return afterStamp(line, "[9999-99-99 99:99:99] ");
}

// Collects what the logger emits while in scope.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink refers to this object, so the destructor must remove it. Each line is copied, as
    // the view belongs to the logger.
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedLog() { SetLogSinkForTest(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;  // the logger calls the sink under its lock
};

TEST(LogTest, LinesGetPrefixAndOneNewline) {
  CapturedLog log;
  Log("[agent] plain");
  Log("[agent] ends with newline\n");
  Logf("[state] vmid={} state={}", 5001, "running");
  Log("");
  ASSERT_EQ(log.lines().size(), 4u);
  // An empty message still produces a line, made of the prefix and the newline.
  const char* want[] = {"[agent] plain", "[agent] ends with newline", "[state] vmid=5001 state=running", ""};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logMessage(log.lines()[i]), want[i]) << log.lines()[i];
  }
}

TEST(LogTest, LifecycleLinesGoToTheLoggerAndTheirFile) {
  TempDir dir;
  // The folder does not exist and is not created; the failed open is reported with the path.
  auto missing = OpenLifecycleLog(dir / "missing/lifecycle.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing/lifecycle.log") + ": no such file or directory");

  CapturedLog log;
  LogLifecycle("[lifecycle] written to the logger only");
  ASSERT_TRUE(OpenLifecycleLog(dir / "lifecycle.log"));

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogLifecycle(fmt::format("[lifecycle] vmid={} phase=start attempt={}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  // Closes the file but not the logger, so the next line still reaches the sink while the file
  // stays as it is.
  CloseLog();
  LogLifecycle("[lifecycle] after close");

  // The logger got every line with both stamps.
  ASSERT_EQ(log.lines().size(), 2u + kThreads * kLines);
  // The sink got 1602 lines: 8 * 200 from the threads, one from before the file was opened and one
  // from after it was closed.
  const auto first = logMessage(log.lines()[0]);
  ASSERT_TRUE(first) << log.lines()[0];
  EXPECT_EQ(lifecycleMessage(*first), "[lifecycle] written to the logger only") << *first;

  // The file got exactly the lines written while it was open, each whole.
  std::istringstream file(slurp(dir / "lifecycle.log"));
  // A set, because the threads interleave in no fixed order. Each message is unique through its
  // vmid and attempt, so a lost or doubled line would leave the set short of 1600 or change the
  // wanted members.
  std::set<std::string> seen;
  for (std::string line; std::getline(file, line);) {
    const auto message = lifecycleMessage(line);
    ASSERT_TRUE(message) << line;
    seen.insert(*message);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(seen.contains("[lifecycle] vmid=7 phase=start attempt=199"));
  EXPECT_FALSE(seen.contains("[lifecycle] after close"));
}

// Points a standard descriptor at a file while in scope.
class Redirect {
 public:
  // Keeps a copy of the original descriptor, then flushes the C streams so that text already
  // buffered goes to the old destination and not into the file.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  // Puts the original back and closes the copy, which would otherwise leak one descriptor per use.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// The only test that enables file logging: the switch cannot be undone.
TEST(LogTest, StandardErrorUntilTheFileOpensThenStdoutAndFile) {
  // Static, so it outlives the test body and catches a repeated run inside the same process.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "file logging is already on in this process";
  ran = true;
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Results are kept and checked after the block, because the message of a failed check inside it
  // would go to the redirected files.
  Result<void> failed_init;
  Result<void> init;
  {
    Redirect out(STDOUT_FILENO, dir / "stdout");
    Redirect err(STDERR_FILENO, dir / "stderr");
    Log("[agent] starting");
    failed_init = InitLogFile(dir / "missing/agent.log");
    // A failed switch must change nothing: this line still belongs on standard error.
    Log("[agent] still on stderr");
    init = InitLogFile(dir / "agent.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread fills its lines with its own letter, 'a' + t, so pieces of two lines mixed
      // together fail the exact comparison below.
      threads.emplace_back([t] {
        // Long lines make torn writes visible.
        for (int i = 0; i < kLines; ++i) Logf("[test] thread={} line={} {}", t, i, std::string(300, 'a' + t));
      });
    }
    for (auto& th : threads) th.join();
    CloseLog();
  }
  ASSERT_FALSE(failed_init);
  EXPECT_EQ(failed_init.error().Text(), "open " + (dir / "missing/agent.log") + ": no such file or directory");
  ASSERT_TRUE(init) << init.error().Text();

  const std::string err = slurp(dir / "stderr");
  // Without a newline, find gives npos and the sum wraps round to 0. The first part is then empty
  // and the check below fails, instead of reading past the end.
  const std::size_t first_end = err.find('\n') + 1;
  EXPECT_EQ(logMessage(std::string_view(err).substr(0, first_end)), "[agent] starting") << err;
  EXPECT_EQ(logMessage(std::string_view(err).substr(first_end)), "[agent] still on stderr") << err;

  const std::string out = slurp(dir / "stdout");
  // Both destinations must match byte for byte, so it is enough to examine one of them line by
  // line.
  EXPECT_EQ(out, slurp(dir / "agent.log"));
  std::map<int, int> next_line;  // per thread: lines arrive whole and in order
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // getline removes the newline that logMessage insists on.
    line += '\n';
    const auto message = logMessage(line);
    ASSERT_TRUE(message) << line.substr(0, 80);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(message->c_str(), "[test] thread=%d line=%d", &t, &i), 2);
    ASSERT_EQ(*message, fmt::format("[test] thread={} line={} {}", t, i, std::string(300, 'a' + t)));
    // A new map entry starts at 0, which is each thread's first line number. Every further line of
    // that thread has to be one higher, whatever the other threads wrote in between.
    EXPECT_EQ(i, next_line[t]++);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ThreadTest, StartsOrReportsTheRefusalAndDropsTheWork) {
  std::atomic<int> ran = 0;
  auto started = StartThread("worker", [&ran] { ++ran; });
  ASSERT_TRUE(started) << started.error().Text();
  // Joined first, so the increment has certainly happened when the counter is read.
  started->join();
  EXPECT_EQ(ran, 1);

  // The hook is global and decides by name. It is cleared again straight after the one call it is
  // meant for, before a check can end the test.
  refuse_thread_start = [](std::string_view what) { return what == "worker"; };
  auto guard_dropped = std::make_shared<int>(0);
  // After the move below, the lambda holds the sole shared owner. The weak pointer therefore
  // expires exactly when the refused work has been destroyed.
  std::weak_ptr<int> watch = guard_dropped;
  auto refused = StartDetached("worker", [&ran, guard = std::move(guard_dropped)] { ++ran; });
  refuse_thread_start = nullptr;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "start worker: resource temporarily unavailable");
  EXPECT_TRUE(watch.expired()) << "the work's captures must be released when no thread runs it";
  EXPECT_EQ(ran, 1);
}

// CPU quotas read from small cgroup trees: v2's cpu.max and v1's quota and
// period, the lowest from the process's folder up to the top.
TEST(ThreadTest, CgroupQuotaComesInWholeCPUsFromEitherVersion) {
  // A quota is divided by its period and rounded up, so 150000 / 100000 = 1.5 gives 2 and even a
  // hundredth of a CPU gives 1. "max" and -1 mean no limit. The lowest value on the way up wins: 8
  // CPUs in a and 3 in a/b give 3.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // below the cgroup root
    std::string self;                          // /proc/self/cgroup
    // Empty when no usable quota was found, which includes unreadable text and a v1 quota without
    // its period.
    std::optional<int> want;
  } cases[] = {
      {"v2 limit", {{"cpu.max", "150000 100000\n"}}, "0::/\n", 2},
      {"v2 none", {{"cpu.max", "max 100000\n"}}, "0::/\n", std::nullopt},
      {"v2 parent binds", {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}}, "0::/a/b\n", 1},
      {"v2 lowest wins", {{"a/cpu.max", "800000 100000\n"}, {"a/b/cpu.max", "300000 100000\n"}}, "0::/a/b\n", 3},
      {"v2 folder not mounted", {{"cpu.max", "400000 100000\n"}}, "0::/outside/slice\n", 4},
      {"v2 garbage", {{"cpu.max", "lots\n"}}, "0::/\n", std::nullopt},
      {"v2 tiny share", {{"cpu.max", "1000 100000\n"}}, "0::/\n", 1},
      {"v1 quota",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "5:memory:/x\n3:cpu,cpuacct:/\n",
       3},
      {"v1 unlimited",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       std::nullopt},
      {"v1 without a period", {{"cpu/cpu.cfs_quota_us", "200000\n"}}, "1:cpu:/\n", std::nullopt},
      {"no cpu controller", {{"cpuset/cpu.max", "100000 100000\n"}}, "2:cpuset:/\n", std::nullopt},
      {"no files", {}, "0::/\n1:cpu:/\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [name, text] : c.files) {
      fs::create_directories(fs::path(root / name).parent_path());
      std::ofstream(root / name) << text;
    }
    // Takes the root folder and the text of the process's cgroup file as arguments, so a small
    // tree of files can stand in for the real one.
    EXPECT_EQ(detail::cgroupCPUQuota(root.path(), c.self), c.want);
  }
  const int usable = UsableCPUCount();
  EXPECT_GE(usable, 1);
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  // A quota can only lower the count: the result must not exceed the CPUs this process may be
  // scheduled on.
  EXPECT_LE(usable, CPU_COUNT(&cpus));
}

// A datagram listener in the service manager's place, at a path and in the
// abstract namespace.
TEST(Service, NotifyServiceManagerSendsOneDatagram) {
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  // Without the variable the call succeeds and returns false, so a program started by hand does
  // not see an error.
  auto unset = NotifyServiceManager("READY=1");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset) << "nothing to notify";

  const std::string path = fs::temp_directory_path() / ("kvr-notify-" + std::to_string(::getpid()));
  for (const std::string& name : {path, "@kvr-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // In the abstract namespace the name begins with a zero byte; the "@" is how the environment
    // variable spells it.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path counts its terminating zero, an abstract name does not, since there every byte within
    // the length is part of the name. A path of 20 characters adds 21 to the offset, an abstract
    // name of 20 adds 20.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << ErrnoText(errno);

    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    auto sent = NotifyServiceManager("READY=1");
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(*sent);
    char buffer[64];
    // A datagram on a local socket is queued by the time the send returns, so there is no need to
    // wait. If none came, recv gives -1 and the text compares as empty, where a blocking call
    // would hang.
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "READY=1");
    ::close(fd);
  }
  ::unlink(path.c_str());

  // A well-formed path with no socket behind it: a configured but absent listener is an error,
  // unlike an unset variable.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", (path + "-gone").c_str(), 1), 0);
  auto missing = NotifyServiceManager("READY=1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sendto " + path + "-gone: no such file or directory");
  // Neither a path from the root nor an "@" name, so it is refused.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "relative", 1), 0);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Service, ListenAddressFromTheEnvironment) {
  struct Case {
    const char* listen;
    const char* port;
    const char* want;
  };
  // A full listen address wins over the port. A port alone gives an address without a host, and an
  // empty variable counts the same as one that is not set.
  const Case cases[] = {
      {"127.0.0.1:9000", "9100", "127.0.0.1:9000"},
      {nullptr, "9100", ":9100"},
      {"", "", ":18888"},
      {nullptr, nullptr, ":18888"},
  };
  for (const Case& c : cases) {
    // A null entry removes the variable and an empty string sets it to nothing, so the table can
    // tell the two apart. Removing it also clears what the row before had set.
    c.listen ? ::setenv("KVR_AGENT_LISTEN", c.listen, 1) : ::unsetenv("KVR_AGENT_LISTEN");
    c.port ? ::setenv("KVR_AGENT_PORT", c.port, 1) : ::unsetenv("KVR_AGENT_PORT");
    EXPECT_EQ(ListenAddress(), c.want);
  }
  ::unsetenv("KVR_AGENT_LISTEN");
  ::unsetenv("KVR_AGENT_PORT");
}

}  // namespace
}  // namespace kvr
