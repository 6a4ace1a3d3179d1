// Escaping text for JSON output: the one writer behind the log lines and the history printout.
#pragma once

#include <string>
#include <string_view>

namespace larkspur {

// What every variant does: '"' and '\' get a backslash; \n \r \t stand for their control
// characters and the other bytes below 0x20 become \u00xx (lower-case hex); every byte that is
// not part of well-formed UTF-8 becomes \ufffd; DEL and well-formed non-ASCII text are copied.
// The variants differ only where their readers do:
enum class JsonEscaping {
  // Log keys and texts, as the logger has always written them: \b and \f as \u0008 and \u000c,
  // U+2028 and U+2029 copied.
  LogText,
  // Values a log line carries as JSON (header maps): \b and \f short, U+2028 and U+2029 escaped
  // as \u2028 and \u2029 (they end a line in JavaScript); '<', '>' and '&' copied, as a log line
  // is never embedded in HTML and stays readable that way.
  Plain,
  // The history printout: as Plain, and '<', '>' and '&' become \u003c, \u003e and \u0026, so
  // that the printed events are safe to paste inside HTML and scripts.
  HtmlSafe,
};

// Appends the escaped text without quotes.
void appendJsonEscaped(std::string& out, std::string_view text, JsonEscaping how);

// Appends the escaped text as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text, JsonEscaping how);

}  // namespace larkspur
