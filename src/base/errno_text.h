// The system's text for an errno value, for the error texts of every module that makes system
// calls.
#pragma once

#include <array>
#include <cstring>
#include <string>

namespace larkspur {

// The system's own text, as it writes it ("Connection refused"): for messages that stand alone.
inline std::string systemErrnoText(int err) {
  std::array<char, 256> buf{};
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(err, buf.data(), buf.size());
}

// One lower-case phrase, as the rest of an error text reads ("connection refused", "no space
// left on device"); the system's own texts start with a capital.
inline std::string errnoText(int err) {
  std::string text = systemErrnoText(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace larkspur
