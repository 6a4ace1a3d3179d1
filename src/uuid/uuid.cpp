#include "uuid/uuid.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/system_random.h"

namespace larkspur::uuid {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The 36-character form: hyphens at 8, 13, 18 and 23, hexadecimal digits everywhere else.
bool validHyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i) ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string formatV4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kLowerHexDigits[bytes[i] >> 4]);
    text.push_back(kLowerHexDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string New() {
  std::array<std::uint8_t, 16> bytes{};
  if (const int err = systemRandom(std::as_writable_bytes(std::span(bytes))); err != 0) {
    // The one way out of the process that does not pass through main: New() has no error to
    // return, and an identifier made from anything but secure random bytes must never be printed.
    // Status 2 marks this abnormal end, as documented for the -gen-uuid mode.
    const std::string reason = "uuid: cannot read random bytes: " + systemErrnoText(err) + "\n";
    std::fputs(reason.c_str(), stderr);  // NOLINT(cert-err33-c)
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): only main's single task makes UUIDs
  }
  return formatV4(bytes);
}

bool Valid(std::string_view text) {
  switch (text.size()) {
    case 36:
      return validHyphenated(text);
    case 38:
      return validHyphenated(text.substr(1, 36));
    case 45:
      return equalFoldAscii(text.substr(0, kUrnPrefix.size()), kUrnPrefix) &&
             validHyphenated(text.substr(kUrnPrefix.size()));
    case 32:
      for (const char c : text) {
        if (!isHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace larkspur::uuid
