// The command-line options: their parser, with its exact error texts, and the usage text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspur::cli {

// Where events are replayed when -target is not given.
inline constexpr std::string_view kDefaultTarget = "http://localhost:8080";

// Every option's value after parsing; members start at the options' defaults.
struct Options {
  bool Version = false;
  std::string Server;
  std::string Channel;
  std::string Target{kDefaultTarget};
  std::string LogLevel = "info";
  bool Json = false;
  bool GenUuid = false;
  bool Logs = false;
  std::int64_t MaxReplayConcurrency = 10;

  bool operator==(const Options&) const = default;
};

// A successful parse: the options, or a request for help (-h, -help, --help=..., which wins at the
// point it is met). Parsing stops at the first argument that is not an option, or after "--";
// the arguments from there on are kept in LeftOver, which the program ignores.
struct ParseOutcome {
  Options Values;
  bool HelpRequested = false;
  std::vector<std::string> LeftOver;
};

// Parses the arguments that follow the program name. Errors, exactly: "bad flag syntax: <arg>",
// "flag provided but not defined: -<name>", "flag needs an argument: -<name>",
// "invalid boolean value <quoted> for -<name>: parse error",
// "invalid value <quoted> for flag -<name>: parse error" (or "...: value out of range").
Result<ParseOutcome> parseOptions(std::span<const std::string_view> args);

// Reads a signed 64-bit integer literal: optional sign, then decimal, 0x/0o/0b or leading-0 octal
// digits, with single underscores between digits or after a prefix. Errors: "parse error" when the
// text is not such a literal, "value out of range" when it does not fit.
Result<std::int64_t> parseInt64(std::string_view text);

// Reads a boolean: 1 t T TRUE true True, or 0 f F FALSE false False. Error: "parse error".
Result<bool> parseBool(std::string_view text);

// The usage text printed on a help request and after every option error: "Usage of <program>:"
// then each option, sorted by name, with its value kind, description and any non-empty default.
std::string usageText(std::string_view program_name);

}  // namespace larkspur::cli
