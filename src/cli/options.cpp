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
struct OptionDef {
  std::string_view name;
  std::string_view usage;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  std::int64_t Options::*number = nullptr;
};

// In the order of definition; the usage text sorts them by name.
constexpr std::array kOptionDefs{
    OptionDef{.name = "version", .usage = "print version and exit", .flag = &Options::Version},
    OptionDef{
        .name = "server", .usage = "WebSocket server address (required)", .text = &Options::Server},
    OptionDef{.name = "channel",
              .usage = "channel name to subscribe to (required)",
              .text = &Options::Channel},
    OptionDef{
        .name = "target", .usage = "local target to forward requests to", .text = &Options::Target},
    OptionDef{.name = "log-level",
              .usage = "log level (debug, info, warn, error)",
              .text = &Options::LogLevel},
    OptionDef{.name = "json", .usage = "output logs in JSON format", .flag = &Options::Json},
    OptionDef{.name = "gen-uuid",
              .usage = "print a new UUID to stdout and exit",
              .flag = &Options::GenUuid},
    OptionDef{.name = "logs",
              .usage = "fetch and print the last received events for the channel, then exit",
              .flag = &Options::Logs},
    OptionDef{.name = "max-replay-concurrency",
              .usage = "max concurrent webhook replays (0 = unlimited)",
              .number = &Options::MaxReplayConcurrency},
};

const OptionDef* findOption(std::string_view name) {
  const auto* it = std::find_if(kOptionDefs.begin(), kOptionDefs.end(),
                                [name](const OptionDef& def) { return def.name == name; });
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
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not an option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" is consumed and ends the options
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(concat({"bad flag syntax: ", arg}));
    }
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        outcome.HelpRequested = true;
        return outcome;
      }
      return fail(concat({"flag provided but not defined: -", name}));
    }

    if (def->flag != nullptr) {
      // A boolean takes its value only after "="; the next argument is never consumed.
      if (!value) {
        outcome.Values.*def->flag = true;
        continue;
      }
      const Result<bool> parsed = parseBool(*value);
      if (!parsed) {
        return fail(concat(
            {"invalid boolean value ", quote(*value), " for -", name, ": ", parsed.error().Text}));
      }
      outcome.Values.*def->flag = *parsed;
      continue;
    }

    if (!value) {
      if (next == args.size()) return fail(concat({"flag needs an argument: -", name}));
      value = args[next++];
    }
    if (def->text != nullptr) {
      outcome.Values.*def->text = std::string(*value);
      continue;
    }
    const Result<std::int64_t> parsed = parseInt64(*value);
    if (!parsed) {
      return fail(concat(
          {"invalid value ", quote(*value), " for flag -", name, ": ", parsed.error().Text}));
    }
    outcome.Values.*def->number = *parsed;
  }
  outcome.LeftOver.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return outcome;
}

std::string usageText(std::string_view program_name) {
  std::array sorted = kOptionDefs;
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; });

  // A default is shown only when it differs from the empty value of the option's kind.
  const Options defaults;
  std::string out = concat({"Usage of ", program_name, ":\n"});
  for (const OptionDef& def : sorted) {
    out.append("  -").append(def.name);
    if (def.text != nullptr) out.append(" string");
    if (def.number != nullptr) out.append(" int");
    out.append("\n    \t").append(def.usage);
    if (def.flag != nullptr && defaults.*def.flag) out.append(" (default true)");
    if (def.text != nullptr && !(defaults.*def.text).empty()) {
      out.append(" (default ").append(quote(defaults.*def.text)).append(")");
    }
    if (def.number != nullptr && defaults.*def.number != 0) {
      out.append(" (default ").append(std::to_string(defaults.*def.number)).append(")");
    }
    out.append("\n");
  }
  return out;
}

}  // namespace larkspur::cli
