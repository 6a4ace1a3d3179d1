/*
 * Builds log lines by appending to the caller's string. composeJson and composeConsole walk an
 * Entry in a fixed order and hand each part to a smaller writer. Both send field values through
 * appendField and pass it their own way of writing a duration. Nothing here clears the buffer, so
 * the output lands after whatever it already holds. The number writers format into stack arrays
 * large enough for their widest value, which is why the error code of to_chars is not checked.
 */
#include "log/format.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <ctime>
#include <system_error>

#include "base/json_string.h"

namespace larkspur::log {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Indexed by levelIndex, so the order must follow the level numbers, and kUpperNames must stay in
// step with it.
constexpr std::array<std::string_view, 7> kNames = {"debug",  "info",  "warn", "error",
                                                    "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 7> kUpperNames = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                         "DPANIC", "PANIC", "FATAL"};

// Level numbers run from -1 (debug) to 5 (fatal).
std::size_t levelIndex(Level level) {
  // Shifts debug (-1) to 0 and fatal (5) to 6. A level below -1 wraps to a huge index, and at() in
  // the callers then throws instead of reading past the table.
  const int index = static_cast<int>(level) + 1;
  return static_cast<std::size_t>(index);
}

// Twenty characters hold the largest 64-bit value, 18446744073709551615.
void appendUnsigned(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

// The longest value is the most negative one: a minus sign and 19 digits, again twenty characters.
void appendInteger(std::string& out, std::int64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

// Appends value with at least `width` digits, zero-padded on the left.
void appendPadded(std::string& out, std::int64_t value, int width) {
  // The width is a minimum, so longer numbers are written whole. Callers pass values that are not
  // negative, as the zeros would go in front of a minus sign.
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  for (auto n = end - digits.data(); n < width; ++n) out.push_back('0');
  out.append(digits.data(), end);
}

void appendQuotedLogText(std::string& out, std::string_view text) {
  out.push_back('"');
  appendLogText(out, text);
  out.push_back('"');
}

// Appends "dir/file:line" with the path part passed through `path_writer`.
template <class PathWriter>
void appendCallerWith(std::string& out, const SourceLocation& where, PathWriter path_writer) {
  // A string_view must not be built from a null pointer, so a missing name becomes an empty path
  // and takes the "undefined" branch.
  const std::string_view path = where.file_name() == nullptr ? "" : where.file_name();
  if (path.empty() || where.line() == 0) {
    out.append("undefined");
    return;
  }
  path_writer(shortCallerPath(path));
  out.push_back(':');
  appendUnsigned(out, where.line());
}

// Appends value / 10^digits with a fraction only when it is not zero, without trailing zeros.
void appendFraction(std::string& out, std::uint64_t value, int digits) {
  // For 1500 with 3 digits the scale is 1000: the whole part is 1, the fraction 500 shrinks to 5
  // with one digit left, and the result is "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  appendUnsigned(out, value / scale);
  std::uint64_t fraction = value % scale;
  // Zero must leave here, because the loop below would divide it by ten forever.
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    // Lowering the digit count with each stripped zero keeps the leading zeros right: 1000000001
    // with 9 digits has fraction 1, padded to "000000001".
    --digits;
  }
  out.push_back('.');
  appendPadded(out, static_cast<std::int64_t>(fraction), digits);
}

// Writes the value only; the key and colon come from the caller. A new field kind needs a case
// here, or nothing would follow its colon.
template <class ValueWriter>
void appendField(std::string& out, const Field& field, ValueWriter duration_writer) {
  switch (field.kind) {
    case Field::Kind::Text:
    case Field::Kind::Error:
    case Field::Kind::Bytes:
      appendQuotedLogText(out, field.text);
      break;
    case Field::Kind::Int:
      appendInteger(out, field.number);
      break;
    case Field::Kind::Duration:
      duration_writer(field.number);
      break;
    case Field::Kind::Headers:
      // A null pointer and a map that is absent behind the pointer both come out as null.
      if (field.headers == nullptr) {
        out.append("null");
      } else {
        appendHeaders(out, *field.headers);
      }
      break;
  }
}

}  // namespace

// The result is a view into the given path and lives no longer than it.
std::string_view shortCallerPath(std::string_view path) {
  const std::size_t last = path.rfind('/');
  // A slash at position 0 has nothing before it, and last - 1 would wrap around to npos and search
  // the whole path again.
  if (last == std::string_view::npos || last == 0) return path;
  const std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

std::string_view levelName(Level level) { return kNames.at(levelIndex(level)); }
std::string_view levelNameUpper(Level level) { return kUpperNames.at(levelIndex(level)); }

void appendLogText(std::string& out, std::string_view text) {
  appendJsonEscaped(out, text, JsonEscaping::LogText);
}

void appendHeaders(std::string& out, const std::optional<HeaderMap>& headers) {
  if (!headers) {
    out.append("null");
    return;
  }
  out.push_back('{');
  bool first_name = true;
  for (const auto& [name, values] : *headers) {
    if (!first_name) out.push_back(',');
    first_name = false;
    appendJsonString(out, name, JsonEscaping::Plain);
    out.push_back(':');
    // An absent list gives null, while a list with no values gives [].
    if (!values) {
      out.append("null");
      continue;
    }
    out.push_back('[');
    bool first_value = true;
    for (const std::string& value : *values) {
      if (!first_value) out.push_back(',');
      first_value = false;
      appendJsonString(out, value, JsonEscaping::Plain);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void appendSeconds(std::string& out, std::int64_t nanos) {
  // A double cannot hold every nanosecond count, so large times lose their last digits: the
  // largest 64-bit value comes out as 9223372036.854776.
  const double seconds = static_cast<double>(nanos) / 1e9;
  // The shortest round-trip digits come in scientific form, "-d.ddde+XX"; they are then laid
  // out in plain decimal.
  std::array<char, 40> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::array<char, 20> digits{};  // at most 17 significant digits
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') digits.at(count++) = c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is parsed as
  // part of the number.
  const char* exp_begin = exp_text.data() + (exp_text[0] == '+' ? 1 : 0);
  std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const auto n = static_cast<int>(count);
  // Three layouts by where the point falls. One nanosecond is 1e-09, point -8: "0.", eight zeros,
  // "1". Sixty seconds is 6e+01, point 2 with one digit: "6" and one zero. 1.5e+00 has point 1
  // with two digits: "1.5".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits.data(), count);
  } else if (point >= n) {
    out.append(digits.data(), count);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits.data(), static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits.data() + point, static_cast<std::size_t>(n - point));
  }
}

void appendDuration(std::string& out, std::int64_t nanos) {
  if (nanos == 0) {
    out.append("0s");
    return;
  }
  // Unsigned arithmetic so that the most negative duration has a magnitude too.
  auto magnitude = static_cast<std::uint64_t>(nanos);
  if (nanos < 0) {
    out.push_back('-');
    magnitude = ~magnitude + 1;
  }
  constexpr std::uint64_t kSec = kSecond;
  // The unit follows from the exact magnitude without rounding, so 999999999 stays "999.999999ms"
  // and does not become a second.
  if (magnitude < 1'000) {
    appendUnsigned(out, magnitude);
    out.append("ns");
  } else if (magnitude < 1'000'000) {
    appendFraction(out, magnitude, 3);
    out.append("\xc2\xb5s");  // µs
  } else if (magnitude < kSec) {
    appendFraction(out, magnitude, 6);
    out.append("ms");
  } else {
    const std::uint64_t whole = magnitude / kSec;
    const std::uint64_t hours = whole / 3600;
    const std::uint64_t minutes = whole / 60 % 60;
    if (hours > 0) {
      appendUnsigned(out, hours);
      out.push_back('h');
    }
    // Once hours are written, minutes follow even when zero, as in "1h0m0s".
    if (hours > 0 || minutes > 0) {
      appendUnsigned(out, minutes);
      out.push_back('m');
    }
    // Seconds within the minute and the leftover nanoseconds are joined into one number: for
    // 1h2m3.5s that is 3500000000, written with 9 digits as "3.5".
    appendFraction(out, (whole % 60) * kSec + magnitude % kSec, 9);
    out.push_back('s');
  }
}

void appendLocalTime(std::string& out, std::int64_t unix_nanos) {
  std::int64_t seconds = unix_nanos / kSecond;
  std::int64_t rest = unix_nanos % kSecond;
  // Division truncates toward zero, so times before 1970 need a step down: -1 gives second 0 and
  // rest -1, corrected to second -1 and rest 999999999.
  if (rest < 0) {
    --seconds;
    rest += kSecond;
  }
  const auto when = static_cast<time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  appendPadded(out, local.tm_year + 1900, 4);
  out.push_back('-');
  appendPadded(out, local.tm_mon + 1, 2);
  out.push_back('-');
  appendPadded(out, local.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, local.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, local.tm_min, 2);
  out.push_back(':');
  appendPadded(out, local.tm_sec, 2);
  out.push_back('.');
  appendPadded(out, rest / 1'000'000, 3);
  // The offset is in seconds east of UTC: 19800 gives "+0530". Seconds beyond a whole minute are
  // dropped.
  std::int64_t offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  appendPadded(out, offset / 3600, 2);
  appendPadded(out, offset / 60 % 60, 2);
}

void appendCaller(std::string& out, const SourceLocation& where) {
  appendCallerWith(out, where, [&](std::string_view path) { out.append(path); });
}

void composeJson(std::string& out, const Entry& entry) {
  out.append(R"({"level":")");
  out.append(levelName(entry.Severity));
  out.append(R"(","ts":)");
  appendSeconds(out, entry.Time);
  out.append(R"(,"caller":")");
  // The quotes are already open around the caller, so the path is escaped without adding any.
  appendCallerWith(out, entry.Where, [&](std::string_view path) { appendLogText(out, path); });
  out.append(R"(","msg":)");
  appendQuotedLogText(out, entry.Text);
  // Fields keep the order they have in the entry, and a repeated key is written again, not merged.
  for (const Field& field : entry.Items) {
    out.push_back(',');
    appendQuotedLogText(out, field.key);
    out.push_back(':');
    appendField(out, field, [&](std::int64_t nanos) { appendSeconds(out, nanos); });
  }
  if (entry.Stack) {
    out.append(R"(,"stacktrace":)");
    appendQuotedLogText(out, *entry.Stack);
  }
  out.append("}\n");
}

void composeConsole(std::string& out, const Entry& entry) {
  appendLocalTime(out, entry.Time);
  out.push_back('\t');
  out.append(levelNameUpper(entry.Severity));
  out.push_back('\t');
  appendCaller(out, entry.Where);
  out.push_back('\t');
  // The message goes out unescaped in this layout, while keys and text values in the object below
  // are escaped.
  out.append(entry.Text);
  if (!entry.Items.empty()) {
    out.append("\t{");
    bool first = true;
    for (const Field& field : entry.Items) {
      if (!first) out.append(", ");
      first = false;
      appendQuotedLogText(out, field.key);
      out.append(": ");
      // Durations are quoted text here, "2s", where the JSON layout writes the bare number of
      // seconds, 2.
      appendField(out, field, [&](std::int64_t nanos) {
        out.push_back('"');
        appendDuration(out, nanos);
        out.push_back('"');
      });
    }
    out.push_back('}');
  }
  if (entry.Stack) {
    out.push_back('\n');
    out.append(*entry.Stack);
  }
  out.push_back('\n');
}

}  // namespace larkspur::log
