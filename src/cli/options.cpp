#include "cli/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace larkspur::cli {
namespace {

// One option: its name, description and the member of Options it sets. Exactly one of the three
// member pointers is set, and it gives the option's kind.
template <typename T>
using Field = T Options::*;
struct OptionDef {
  std::string_view Name;
  std::string_view Usage;
  Field<bool> Flag = nullptr;
  Field<std::string> Text = nullptr;
  Field<std::int64_t> Number = nullptr;
};

// In the order of definition; the usage text sorts them by name.
constexpr std::array kOptionDefs{
    OptionDef{.Name = "version", .Usage = "print version and exit", .Flag = &Options::Version},
    OptionDef{
        .Name = "server", .Usage = "WebSocket server address (required)", .Text = &Options::Server},
    OptionDef{.Name = "channel",
              .Usage = "channel name to subscribe to (required)",
              .Text = &Options::Channel},
    OptionDef{
        .Name = "target", .Usage = "local target to forward requests to", .Text = &Options::Target},
    OptionDef{.Name = "log-level",
              .Usage = "log level (debug, info, warn, error)",
              .Text = &Options::LogLevel},
    OptionDef{.Name = "json", .Usage = "output logs in JSON format", .Flag = &Options::Json},
    OptionDef{.Name = "gen-uuid",
              .Usage = "print a new UUID to stdout and exit",
              .Flag = &Options::GenUuid},
    OptionDef{.Name = "logs",
              .Usage = "fetch and print the last received events for the channel, then exit",
              .Flag = &Options::Logs},
    OptionDef{.Name = "max-replay-concurrency",
              .Usage = "max concurrent webhook replays (0 = unlimited)",
              .Number = &Options::MaxReplayConcurrency},
};

const OptionDef* findOption(std::string_view name) {
  const auto* it = std::find_if(kOptionDefs.begin(), kOptionDefs.end(),
                                [name](const OptionDef& def) { return def.Name == name; });
  return it == kOptionDefs.end() ? nullptr : it;
}

// The value of a digit character in any base up to 36, or 36 when `c` is no digit at all.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// One command-line argument as the option parser sees it.
struct Argument {
  enum class Kind : std::uint8_t { NotAnOption, EndOfOptions, Option };
  Kind Role = Kind::NotAnOption;
  std::string_view Name;                  // Option only: without dashes and value
  std::optional<std::string_view> Value;  // Option only: the text after the first "=", if any
};

// Tells an option ("-name", "--name", either with "=value") from the "--" that ends the options
// and from the first left-over argument. Error: "bad flag syntax: <arg>".
Result<Argument> classifyArgument(std::string_view arg) {
  // A lone "-" is not an option either.
  if (arg.size() < 2 || arg[0] != '-') {
    return Argument{.Role = Argument::Kind::NotAnOption, .Name = {}, .Value = {}};
  }
  if (arg == "--") return Argument{.Role = Argument::Kind::EndOfOptions, .Name = {}, .Value = {}};
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(concat({"bad flag syntax: ", arg}));
  }
  Argument option{.Role = Argument::Kind::Option, .Name = {}, .Value = {}};
  // An "=" in first place was refused above, so a name is never empty.
  if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    option.Value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  option.Name = name;
  return option;
}

// Stores `value` in the option `def` names, or returns the option error for a malformed value.
Result<void> setOption(Options& options, const OptionDef& def, std::string_view value) {
  if (def.Text != nullptr) {
    options.*def.Text = std::string(value);
    return ok();
  }
  if (def.Flag != nullptr) {
    const Result<bool> parsed = parseBool(value);
    if (!parsed) {
      return fail(concat(
          {"invalid boolean value ", quote(value), " for -", def.Name, ": ", parsed.error().Text}));
    }
    options.*def.Flag = *parsed;
    return ok();
  }
  const Result<std::int64_t> parsed = parseInt64(value);
  if (!parsed) {
    return fail(concat(
        {"invalid value ", quote(value), " for flag -", def.Name, ": ", parsed.error().Text}));
  }
  options.*def.Number = *parsed;
  return ok();
}

}  // namespace

Result<bool> parseBool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return fail("parse error");
}

Result<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("parse error");

  // An underscore may stand only between two digits, where a base prefix counts as a digit; so
  // `after_digit` starts true behind a prefix and behind the 0 that marks octal.
  unsigned base = 10;
  bool after_digit = false;
  if (digits[0] == '0') {
    const char marker = digits.size() >= 3 ? digits[1] : '\0';
    switch (marker) {
      case 'x':
      case 'X':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:  // a bare leading 0 marks octal and is itself a digit
        base = 8;
        digits.remove_prefix(1);
        break;
    }
    after_digit = true;
  }

  // The whole text is checked before the range, so a malformed literal is always a parse error.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c == '_') {
      if (!after_digit) return fail("parse error");
      after_digit = false;
      continue;
    }
    const unsigned digit = digitValue(c);
    if (digit >= base) return fail("parse error");
    after_digit = true;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    magnitude = magnitude * base + digit;
  }
  if (!after_digit) return fail("parse error");

  constexpr auto kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) return fail("value out of range");
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

Result<ParseOutcome> parseOptions(std::span<const std::string_view> args) {
  ParseOutcome outcome;
  std::size_t next = 0;
  while (next < args.size()) {
    Result<Argument> argument = classifyArgument(args[next]);
    if (!argument) return argument.error();
    if (argument->Role == Argument::Kind::NotAnOption) break;
    ++next;
    if (argument->Role == Argument::Kind::EndOfOptions) break;

    const std::string_view name = argument->Name;
    std::optional<std::string_view> value = argument->Value;
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        outcome.HelpRequested = true;
        return outcome;
      }
      return fail(concat({"flag provided but not defined: -", name}));
    }
    if (def->Flag != nullptr && !value) {
      // A boolean takes its value only after "="; the next argument is never consumed.
      outcome.Values.*def->Flag = true;
      continue;
    }
    if (!value) {
      if (next == args.size()) return fail(concat({"flag needs an argument: -", name}));
      value = args[next++];
    }
    if (Result<void> set = setOption(outcome.Values, *def, *value); !set) return set.error();
  }
  outcome.LeftOver.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return outcome;
}

std::string usageText(std::string_view program_name) {
  std::array sorted = kOptionDefs;
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.Name < b.Name; });

  // A default is shown only when it differs from the empty value of the option's kind.
  const Options defaults;
  std::string out = concat({"Usage of ", program_name, ":\n"});
  for (const OptionDef& def : sorted) {
    out.append("  -").append(def.Name);
    if (def.Text != nullptr) out.append(" string");
    if (def.Number != nullptr) out.append(" int");
    out.append("\n    \t").append(def.Usage);
    if (def.Flag != nullptr && defaults.*def.Flag) out.append(" (default true)");
    if (def.Text != nullptr && !(defaults.*def.Text).empty()) {
      out.append(" (default ").append(quote(defaults.*def.Text)).append(")");
    }
    if (def.Number != nullptr && defaults.*def.Number != 0) {
      out.append(" (default ").append(std::to_string(defaults.*def.Number)).append(")");
    }
    out.append("\n");
  }
  return out;
}

}  // namespace larkspur::cli
