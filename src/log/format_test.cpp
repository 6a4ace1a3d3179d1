/*
 * Checks the log line writers against exact expected text, from whole console and JSON lines down
 * to single numbers, paths and escapes. Most tests loop over a table of inputs and wanted strings
 * and name the failing case in the message. The line tests cannot know their own line number in
 * advance, so their expected text holds a placeholder that is filled in from the real caller.
 * Console lines and local times depend on the process-wide time zone, which those tests set before
 * formatting.
 */
#include "log/format.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"

namespace larkspur::log {
namespace {

// 2025-06-10T12:03:07.5123456Z.
constexpr std::int64_t kFractionTime = 1749556987512345600;
// The same second as kFractionTime without its 512345600 nanoseconds, so JSON shows no decimal
// point and the console shows .000.
constexpr std::int64_t kWholeSecond = 1749556987000000000;
constexpr std::int64_t kSec = 1'000'000'000;

// Changes the zone for the whole process. tzset() has to follow setenv(), since localtime_r need
// not look at TZ again by itself.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe): single-threaded test set-up
  ::tzset();              // NOLINT(concurrency-mt-unsafe)
}

std::string callerOf(const SourceLocation& where) {
  std::string out;
  appendCaller(out, where);
  return out;
}

// One entry together with its expected line in each layout. The Entry built from it only views the
// fields, so the case must outlive that entry.
struct LineCase {
  const char* name;
  Level level;
  std::int64_t time;
  const char* message;
  std::vector<Field> fields;
  std::optional<std::string_view> stack;
  std::string json;     // with CALLER standing for the caller text
  std::string console;  // the same
};

// Replaces the first CALLER only, which is enough as each expected line has one; text without it
// comes back unchanged.
std::string withCaller(std::string text, const std::string& caller) {
  const std::size_t at = text.find("CALLER");
  if (at != std::string::npos) text.replace(at, 6, caller);
  return text;
}

TEST(LineFormats, WriteEveryFieldKindInBothLayouts) {
  // With a zero offset the console times end in "Z", as the expected lines have it.
  setZone("UTC0");
  const Error refused{"dial: websocket: bad handshake (HTTP 404: not found)"};
  // Listed with Content-Type first, yet expected with Accept first: the order comes from the map,
  // not from insertion.
  const std::optional<HeaderMap> accept =
      HeaderMap{{"Content-Type", {{"application/json"}}}, {"Accept", {{"*/*"}}}};
  // Left empty, so that the field is expected as null in both layouts.
  const std::optional<HeaderMap> no_headers;
  const std::string body = "{\"a\":1}";
  // Five bytes: a quote, a newline, a control byte, "<" and a byte that is never valid UTF-8. Only
  // "<" is expected to come out unchanged.
  const std::string odd_body = std::string("\"\n\x01<\xff", 5);

  // Raw strings tagged j contain a closing parenthesis followed by a quote, which would end an
  // untagged raw string early.
  const LineCase cases[] = {
      {"error with stack",
       Level::Error,
       kFractionTime,
       "server rejected connection",
       {integer("status", 404), text("reason", "not found")},
       "main.run\n\t/src/main.cpp:7\nmain\n\t/src/main.cpp:3",
       R"({"level":"error","ts":1749556987.5123456,"caller":"CALLER","msg":"server rejected connection","status":404,"reason":"not found","stacktrace":"main.run\n\t/src/main.cpp:7\nmain\n\t/src/main.cpp:3"})"
       "\n",
       "2025-06-10T12:03:07.512Z\tERROR\tCALLER\tserver rejected connection\t"
       R"({"status": 404, "reason": "not found"})"
       "\nmain.run\n\t/src/main.cpp:7\nmain\n\t/src/main.cpp:3\n"},
      {"warn on a whole second",
       Level::Warn,
       kWholeSecond,
       "connection error, reconnecting",
       {error(refused), duration("backoff", std::chrono::seconds(2))},
       std::nullopt,
       R"j({"level":"warn","ts":1749556987,"caller":"CALLER","msg":"connection error, reconnecting","error":"dial: websocket: bad handshake (HTTP 404: not found)","backoff":2})j"
       "\n",
       "2025-06-10T12:03:07.000Z\tWARN\tCALLER\tconnection error, reconnecting\t"
       R"j({"error": "dial: websocket: bad handshake (HTTP 404: not found)", "backoff": "2s"})j"
       "\n"},
      {"debug with structured and byte fields",
       Level::Debug,
       kFractionTime,
       "replay event",
       {text("id", "7"), headers("headers", accept), bytes("body", body)},
       std::nullopt,
       R"({"level":"debug","ts":1749556987.5123456,"caller":"CALLER","msg":"replay event","id":"7","headers":{"Accept":["*/*"],"Content-Type":["application/json"]},"body":"{\"a\":1}"})"
       "\n",
       "2025-06-10T12:03:07.512Z\tDEBUG\tCALLER\treplay event\t"
       R"({"id": "7", "headers": {"Accept":["*/*"],"Content-Type":["application/json"]}, "body": "{\"a\":1}"})"
       "\n"},
      {"no fields: the console line ends with the message",
       Level::Info,
       kWholeSecond,
       "subscribed",
       {},
       std::nullopt,
       R"({"level":"info","ts":1749556987,"caller":"CALLER","msg":"subscribed"})"
       "\n",
       "2025-06-10T12:03:07.000Z\tINFO\tCALLER\tsubscribed\n"},
      {"the message is escaped in JSON only; keys, bodies and absent headers",
       Level::Fatal,
       kWholeSecond,
       "a \"quoted\"\tmessage",
       {bytes("body", odd_body), bytes("empty", ""), headers("headers", no_headers),
        integer("k\"ey", -5)},
       "f\n\tx.cpp:1",
       R"({"level":"fatal","ts":1749556987,"caller":"CALLER","msg":"a \"quoted\"\tmessage","body":"\"\n\u0001<\ufffd","empty":"","headers":null,"k\"ey":-5,"stacktrace":"f\n\tx.cpp:1"})"
       "\n",
       "2025-06-10T12:03:07.000Z\tFATAL\tCALLER\ta \"quoted\"\tmessage\t"
       R"({"body": "\"\n\u0001<\ufffd", "empty": "", "headers": null, "k\"ey": -5})"
       "\nf\n\tx.cpp:1\n"},
  };
  // A single location serves every case, so one caller text fits all the expected lines.
  const SourceLocation where = SourceLocation::current();
  const std::string caller = callerOf(where);
  // Checked first, because the expected lines are built from this text and would otherwise repeat
  // a mistake in it. It also ties the test to its directory and file name: moving or renaming the
  // file means changing this string.
  ASSERT_EQ(caller, "log/format_test.cpp:" + std::to_string(where.line()));
  for (const LineCase& c : cases) {
    const Entry entry{c.level, c.time, c.message, where, c.fields, c.stack};
    std::string json;
    composeJson(json, entry);
    EXPECT_EQ(json, withCaller(c.json, caller)) << c.name;
    std::string console;
    composeConsole(console, entry);
    EXPECT_EQ(console, withCaller(c.console, caller)) << c.name;
  }
}

TEST(LineFormats, UnknownCallerIsUndefined) {
  setZone("UTC0");
  std::string out;
  // A default location has no line, so "undefined" stands alone without a colon and number. With
  // no fields and no stack, the object ends after the message.
  composeJson(out, Entry{Level::Info, kWholeSecond, "m", SourceLocation(), {}, {}});
  EXPECT_EQ(out, R"({"level":"info","ts":1749556987,"caller":"undefined","msg":"m"})"
                 "\n");
}

TEST(Caller, KeepsLastDirectoryAndFile) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // The last two paths sit at the edge. In "/session.cpp" the only slash is at 0, and the path is
  // returned whole. In "//session.cpp" the last slash is at 1 and the one before at 0, so the
  // result starts at position 1.
  const Case cases[] = {
      {"/home/dev/larkspur/src/relay/session.cpp", "relay/session.cpp"},
      {"relay/session.cpp", "relay/session.cpp"},
      {"session.cpp", "session.cpp"},
      {"/session.cpp", "/session.cpp"},
      {"//session.cpp", "/session.cpp"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortCallerPath(c.path), c.want) << c.path;
}

// The two outputs are not directly alike: the first has no surrounding quotes, the second includes
// them.
struct EscapeCase {
  std::string_view in;
  std::string_view log_text;     // appendLogText, no quotes
  std::string_view json_writer;  // appendJsonString, Plain, quotes included
};

TEST(Escaping, LogTextAndGeneralWriterDiffer) {
  const EscapeCase cases[] = {
      {"plain <&>/ \x7f", "plain <&>/ \x7f", "\"plain <&>/ \x7f\""},
      {R"(q"b\)", R"(q\"b\\)", R"("q\"b\\")"},
      {"\n\r\t", R"(\n\r\t)", R"("\n\r\t")"},
      {"\b\f", R"(\u0008\u000c)", R"("\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)", R"("\u0000\u0001\u001f")"},
      // U+2028 and U+2029 pass through log text but not the general writer.
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Valid multi-byte characters, a validly encoded U+FFFD included, are copied.
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 becomes one \ufffd: stray, truncated, overlong, surrogate.
      {"a\xff", R"(a\ufffd)", R"("a\ufffd")"},
      {"\xe2\x82z", R"(\ufffd\ufffdz)", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"(\ufffd\ufffd)", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const EscapeCase& c : cases) {
    std::string log_text;
    appendLogText(log_text, c.in);
    // PrintToString keeps control bytes readable in the failure message.
    EXPECT_EQ(log_text, c.log_text) << testing::PrintToString(c.in);
    std::string json;
    appendJsonString(json, c.in, JsonEscaping::Plain);
    EXPECT_EQ(json, c.json_writer) << testing::PrintToString(c.in);
  }
}

TEST(Headers, CompactSortedWithNulls) {
  const auto render = [](const std::optional<HeaderMap>& headers) {
    std::string out;
    appendHeaders(out, headers);
    return out;
  };
  EXPECT_EQ(render(std::nullopt), "null");
  EXPECT_EQ(render(HeaderMap{}), "{}");
  // "accept" and "Accept" are separate names here, and byte order puts capitals before small
  // letters, so "accept" comes last. The map also sets an empty list beside an absent one, to tell
  // [] from null.
  const HeaderMap map{{"accept", {{"a"}}},
                      {"Content-Type", {{"x", "y<z"}}},
                      {"Accept", std::vector<std::string>{}},
                      {"X-Null", std::nullopt},
                      {"X-Esc", {{"\b\xe2\x80\xa8\xff"}}}};
  EXPECT_EQ(render(map),
            R"({"Accept":[],"Content-Type":["x","y<z"],"X-Esc":["\b\u2028\ufffd"],"X-Null":null,)"
            R"("accept":["a"]})");
}

TEST(Numbers, SecondsAreShortestPlainDecimals) {
  struct Case {
    std::int64_t nanos;
    std::string_view want;
  };
  // The small values exercise the zeros after "0.", and 60 the zeros added after the digits. The
  // two limits show the rounding to a double: 9223372036.854775807 is written as
  // 9223372036.854776.
  const Case cases[] = {
      {0, "0"},
      {kSec, "1"},
      {60 * kSec, "60"},
      {1'500'000'000, "1.5"},
      {-1'500'000'000, "-1.5"},
      {1, "0.000000001"},
      {123, "0.000000123"},
      {kWholeSecond, "1749556987"},
      {kFractionTime, "1749556987.5123456"},
      {1749556987100000000, "1749556987.1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.854776"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036.854776"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendSeconds(out, c.nanos);
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

TEST(Numbers, DurationsReadLikeClockText) {
  constexpr std::int64_t kMs = 1'000'000;
  struct Case {
    std::int64_t nanos;
    std::string_view want;
  };
  // The values sit on both sides of each unit change, such as 999 and 1000. The most negative one
  // has magnitude 9223372036854775808: 9223372036 whole seconds are 2562047 hours, 47 minutes and
  // 16 seconds, and unlike appendSeconds every nanosecond is kept.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {1'500'000, "1.5ms"},
      {100 * kMs, "100ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {32 * kSec, "32s"},
      {60 * kSec, "1m0s"},
      {3600 * kSec, "1h0m0s"},
      {3723 * kSec + 500 * kMs, "1h2m3.5s"},
      {kSec + 1, "1.000000001s"},
      {-2 * kSec, "-2s"},
      {-1'500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendDuration(out, c.nanos);
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

TEST(Numbers, LocalTimeTruncatesMillisecondsAndNamesTheOffset) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    std::string_view want;
  };
  // POSIX zone strings count hours west of UTC as positive, so "EAST-2" is two hours ahead and
  // prints +0200, while "WEST5" prints -0500. The time -1 falls in the last second of 1969.
  const Case cases[] = {
      {"UTC0", kFractionTime, "2025-06-10T12:03:07.512Z"},
      {"UTC0", kWholeSecond + 999'999'999, "2025-06-10T12:03:07.999Z"},
      {"EAST-2", kFractionTime, "2025-06-10T14:03:07.512+0200"},
      {"WEST5", kFractionTime, "2025-06-10T07:03:07.512-0500"},
      {"IND-5:30", kFractionTime, "2025-06-10T17:33:07.512+0530"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    // The zone has to be in place before the call, since appendLocalTime reads it while
    // formatting.
    setZone(c.tz);
    std::string out;
    appendLocalTime(out, c.nanos);
    EXPECT_EQ(out, c.want) << c.tz << " " << c.nanos;
  }
  // Puts UTC back, so the last zone of the table does not carry over into tests that run later in
  // the same process.
  setZone("UTC0");
}

}  // namespace
}  // namespace larkspur::log
