// Composing log lines: the console and JSON layouts and the text, number and time writers they
// use. Pure functions over a caller-owned buffer: no clock, no I/O, no allocation beyond the
// buffer's own growth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/headers.h"
#include "log/logger.h"

namespace larkspur::log {

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view levelName(Level level);
// The same in upper case, as the console format writes it.
std::string_view levelNameUpper(Level level);

// Everything one line is made of.
struct Entry {
  Level Severity = Level::Info;
  std::int64_t Time = 0;  // nanoseconds since the Unix epoch
  std::string_view Text;  // the message
  SourceLocation Where;
  std::span<const Field> Items;
  std::optional<std::string_view> Stack;  // the stack trace text, when the entry carries one
};

// Appends one JSON object and "\n".
void composeJson(std::string& out, const Entry& entry);
// Appends tab-separated time, level, caller, message, then the fields object if there are any
// fields, then "\n" and the stack trace if there is one, then "\n".
void composeConsole(std::string& out, const Entry& entry);

// Appends text with the escaping of log keys and strings (no quotes added): \" \\ \n \r \t,
// other bytes below 0x20 as \u00hh, each byte outside valid UTF-8 as \ufffd (JsonEscaping's
// LogText; values carried as JSON use its Plain variant).
void appendLogText(std::string& out, std::string_view text);
// Appends a header map as compact JSON: names in byte order, null for an absent map or list.
void appendHeaders(std::string& out, const std::optional<HeaderMap>& headers);

// Appends nanos / 1e9 as the shortest decimal that reads back as the same double, never with an
// exponent: 1, 1.5, 0.000000001, 1749556987.5123456.
void appendSeconds(std::string& out, std::int64_t nanos);
// Appends a duration as h/m/s text, or ms/µs/ns below a second: "1h2m3.5s", "1m0s", "1.5ms",
// "0s", "-2s".
void appendDuration(std::string& out, std::int64_t nanos);
// Appends the local time as 2025-06-10T14:03:07.512+0200 (milliseconds truncated; "Z" when the
// zone's offset is zero). Reads the zone with localtime_r: call tzset() after changing TZ.
void appendLocalTime(std::string& out, std::int64_t unix_nanos);
// The last directory and file of a path ("relay/session.cpp"); a path with fewer than two "/"
// is returned whole.
std::string_view shortCallerPath(std::string_view path);
// Appends "dir/file:line" from the last directory and file of the path; a path with fewer than
// two "/" whole; "undefined" for an unknown location (no file name or line 0).
void appendCaller(std::string& out, const SourceLocation& where);

}  // namespace larkspur::log
