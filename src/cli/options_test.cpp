/*
 * Table-driven checks of the option parser and the integer reader, plus one whole-string check of
 * the usage text. Each table row pairs an input with either an expected result or an exact error
 * text, and expectParse or expectInt runs one row. An empty Error means that success is expected,
 * and values are compared only then. Since error and usage texts are matched in full, rewording
 * one in the parser means changing it here too.
 */
#include "cli/options.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::cli {
namespace {

// Applies the change to default options, so a row states only what differs. The options it leaves
// out are still checked, because the whole struct is compared with operator==.
Options with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

struct ParseCase {
  std::vector<std::string_view> Args;
  Options Want;  // compared when Error is empty
  std::string Error;
  std::vector<std::string> LeftOver = {};
  // When true, only HelpRequested is compared; Want and LeftOver are ignored.
  bool Help = false;
};

void expectParse(const ParseCase& c) {
  std::string shown;
  // The brackets keep an empty argument visible in a failure: "-log-level" followed by "" is shown
  // as " [-log-level] []".
  for (const std::string_view arg : c.Args) shown.append(" [").append(arg).append("]");
  SCOPED_TRACE(shown);
  const Result<ParseOutcome> got = parseOptions(c.Args);
  // Success is mapped to an empty string, so this one comparison catches an unexpected error, a
  // missing error and a wrong text.
  EXPECT_EQ(got ? std::string() : got.error().Text, c.Error);
  // Without a value there is nothing to dereference below. If an error was expected but parsing
  // succeeded, the comparison above has already failed and Want has no meaning.
  if (!got || !c.Error.empty()) return;
  EXPECT_EQ(got->HelpRequested, c.Help);
  // Parsing returns as soon as it meets a help option, so Values would hold only what came before
  // it.
  if (c.Help) return;
  EXPECT_EQ(got->Values, c.Want);
  EXPECT_EQ(got->LeftOver, c.LeftOver);
}

TEST(ParseOptions, ValuesErrorsAndStoppingPoints) {
  // The rows keep views of this string, so it must be declared before the table and outlive it.
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::vector<ParseCase> cases = {
      {{}, Options{}, ""},
      {{"-version"}, with([](Options& o) { o.Version = true; }), ""},
      {{"--server", "ws://h", "-channel", uuid},
       with([&](Options& o) {
         o.Server = "ws://h";
         o.Channel = uuid;
       }),
       ""},
      {{"-server=ws://h/a=b", "--channel="}, with([](Options& o) { o.Server = "ws://h/a=b"; }), ""},
      // A text option takes the next argument whatever it looks like.
      {{"-server", "-channel"}, with([](Options& o) { o.Server = "-channel"; }), ""},
      {{"-target", "a", "-target=b"}, with([](Options& o) { o.Target = "b"; }), ""},
      {{"-log-level", ""}, with([](Options& o) { o.LogLevel = ""; }), ""},
      // A boolean without "=" never takes the next argument, so "false" ends the options.
      {{"-json", "false", "-server", "x"},
       with([](Options& o) { o.Json = true; }),
       "",
       {"false", "-server", "x"}},
      {{"-json=false"}, Options{}, ""},
      {{"-json", "-json=F", "-logs=1", "--gen-uuid=True"},
       with([](Options& o) {
         // The bare -json sets Json and -json=F clears it again, so only these two members differ
         // from the defaults.
         o.Logs = true;
         o.GenUuid = true;
       }),
       ""},
      {{"-json=yes"}, {}, R"(invalid boolean value "yes" for -json: parse error)"},
      {{"-version="}, {}, R"(invalid boolean value "" for -version: parse error)"},
      {{"-logs=TRUE\n"}, {}, R"(invalid boolean value "TRUE\n" for -logs: parse error)"},
      {{"-max-replay-concurrency", "0x10"},
       with([](Options& o) { o.MaxReplayConcurrency = 16; }),
       ""},
      {{"-max-replay-concurrency=-3"}, with([](Options& o) { o.MaxReplayConcurrency = -3; }), ""},
      {{"-max-replay-concurrency=abc"},
       {},
       R"(invalid value "abc" for flag -max-replay-concurrency: parse error)"},
      {{"-max-replay-concurrency", "99999999999999999999"},
       {},
       R"(invalid value "99999999999999999999" for flag -max-replay-concurrency: value out of range)"},
      {{"-max-replay-concurrency"}, {}, "flag needs an argument: -max-replay-concurrency"},
      {{"-channel", uuid, "-server"}, {}, "flag needs an argument: -server"},
      // Where the options end.
      {{"--", "-version"}, Options{}, "", {"-version"}},
      {{"-", "-version"}, Options{}, "", {"-", "-version"}},
      {{"serve", "-version"}, Options{}, "", {"serve", "-version"}},
      {{"-logs", "x", "-bogus"}, with([](Options& o) { o.Logs = true; }), "", {"x", "-bogus"}},
      // Syntax and unknown names; an error stops parsing before anything later is looked at.
      {{"---server=x"}, {}, "bad flag syntax: ---server=x"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
      {{"--=", "-h"}, {}, "bad flag syntax: --="},
      {{"-serve", "x"}, {}, "flag provided but not defined: -serve"},
      {{"-HELP"}, {}, "flag provided but not defined: -HELP"},
      {{"-server", "x", "-Version"}, {}, "flag provided but not defined: -Version"},
      {{"-a=b=c"}, {}, "flag provided but not defined: -a"},
      // Help in every spelling, and it wins over whatever follows.
      {{"-h"}, {}, "", {}, true},
      {{"--help"}, {}, "", {}, true},
      {{"-help=no"}, {}, "", {}, true},
      {{"--h=", "-bogus"}, {}, "", {}, true},
      {{"-json=maybe", "-h"}, {}, R"(invalid boolean value "maybe" for -json: parse error)"},
  };
  for (const ParseCase& c : cases) expectParse(c);
}

struct IntCase {
  std::string_view Text;
  std::int64_t Want;  // compared when Error is empty
  std::string_view Error;
};

// Follows the same scheme as expectParse: the error text is compared first, then the number if
// there is one to compare.
void expectInt(const IntCase& c) {
  SCOPED_TRACE(c.Text);
  const Result<std::int64_t> got = parseInt64(c.Text);
  EXPECT_EQ(got ? std::string() : got.error().Text, c.Error);
  // A failed EXPECT_EQ does not end the function, so the result is tested again before it is
  // dereferenced.
  if (got && c.Error.empty()) {
    EXPECT_EQ(*got, c.Want);
  }
}

TEST(ParseInt64, LiteralsRangesAndUnderscores) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive: 9223372036854775808 is out of range,
  // but the same digits behind "-" give kMin.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // "010" drops its leading 0 and reads "10" in base 8, giving 8, while "08" fails because 8 is no
  // octal digit. In "0x_1_f" the prefix counts as a digit, so the underscore may follow it, and
  // the result is 1 * 16 + 15 = 31. "0x" is too short to have a prefix, so it is read as octal and
  // fails at the x. 18446744073709551616 is 2^64, which wraps the unsigned magnitude to 0, so only
  // the overflow flag reports it.
  const std::vector<IntCase> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"010", 8, ""},
      {"0x10", 16, ""},
      {"0XfF", 255, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"-0B1", -1, ""},
      {"1_000", 1000, ""},
      {"0x_1_f", 31, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"-0x8000000000000000", kMin, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"0b1_0000000000000000000000000000000000000000000000000000000000000000", 0,
       "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0_x1", 0, "parse error"},
      {"abc", 0, "parse error"},
      // A malformed literal is a parse error even when its digits would overflow.
      {"99999999999999999999x", 0, "parse error"},
  };
  for (const IntCase& c : cases) expectInt(c);
}

TEST(UsageText, ListsOptionsByNameWithKindsAndDefaults) {
  // The program name appears as passed, path included. Options come sorted by name, not in
  // definition order, so a new one belongs at its alphabetical place here. Empty texts and false
  // booleans show no default; a text default is quoted and a number is not.
  EXPECT_EQ(usageText("./bin/larkspur-client"),
            "Usage of ./bin/larkspur-client:\n"
            "  -channel string\n"
            "    \tchannel name to subscribe to (required)\n"
            "  -gen-uuid\n"
            "    \tprint a new UUID to stdout and exit\n"
            "  -json\n"
            "    \toutput logs in JSON format\n"
            "  -log-level string\n"
            "    \tlog level (debug, info, warn, error) (default \"info\")\n"
            "  -logs\n"
            "    \tfetch and print the last received events for the channel, then exit\n"
            "  -max-replay-concurrency int\n"
            "    \tmax concurrent webhook replays (0 = unlimited) (default 10)\n"
            "  -server string\n"
            "    \tWebSocket server address (required)\n"
            "  -target string\n"
            "    \tlocal target to forward requests to (default \"http://localhost:8080\")\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace larkspur::cli
