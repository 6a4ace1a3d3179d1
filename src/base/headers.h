// The header shapes shared across modules: the event's header map (also the logger's structured
// field) and the list of fields as a protocol carries them (HTTP/1.x and HTTP/2 heads, the
// WebSocket upgrade answer).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace larkspur {

// A header's values: absent (null in JSON), present and empty ([]), or a list of values.
using HeaderValues = std::optional<std::vector<std::string>>;

// Header name -> values. std::map on std::string orders names by unsigned byte value, which is the
// order every printed form (log field, history printout) uses.
using HeaderMap = std::map<std::string, HeaderValues>;

// One header field as sent or received: the name as written, and the value.
struct HeaderField {
  std::string Name;
  std::string Value;

  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// Header fields in the order they came or go; a name may repeat.
using HeaderFields = std::vector<HeaderField>;

// The value of the first field named `name`, ASCII case ignored; nullopt when there is none.
inline std::optional<std::string_view> firstValue(const HeaderFields& fields,
                                                  std::string_view name) {
  for (const auto& field : fields) {
    if (equalFoldAscii(field.Name, name)) return std::string_view{field.Value};
  }
  return std::nullopt;
}

// The values of every field named `name`, ASCII case ignored, in order.
inline std::vector<std::string_view> allValues(const HeaderFields& fields, std::string_view name) {
  std::vector<std::string_view> found;
  for (const auto& field : fields) {
    if (equalFoldAscii(field.Name, name)) found.emplace_back(field.Value);
  }
  return found;
}

}  // namespace larkspur
