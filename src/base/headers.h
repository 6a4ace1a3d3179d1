// The header map shared by the event record, the logger's structured field and the HTTP client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

// A header's values: absent (null in JSON), present and empty ([]), or a list of values.
using HeaderValues = std::optional<std::vector<std::string>>;

// Header name -> values. std::map on std::string orders names by unsigned byte value, which is the
// order every printed form (log field, history printout) uses.
using HeaderMap = std::map<std::string, HeaderValues>;

}  // namespace larkspur
