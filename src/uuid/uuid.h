// Channel identifiers: making new random UUIDs and telling whether a text is one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur::uuid {

// Returns the 36-character lower-case text of a new version 4 UUID made from 16 fresh bytes of
// the kernel's secure random source. Never fails: when no random bytes can be had it writes a
// diagnostic to standard error and ends the process with exit status 2.
std::string New();

// Stamps the version 4 and variant bits onto `bytes` and returns the 36-character lower-case text
// (8-4-4-4-12 hexadecimal digits). The pure half of New(), so tests can choose the bytes.
std::string formatV4(std::array<std::uint8_t, 16> bytes);

// Reports whether `text` is a UUID in one of the accepted forms, judged by its length: 36
// (hyphenated), 38 (hyphenated between any two characters, e.g. braces), 45 ("urn:uuid:" in any
// letter case, then hyphenated) or 32 (bare hexadecimal digits). Version and variant are not
// checked.
bool Valid(std::string_view text);

}  // namespace larkspur::uuid
