// The client's version: printed by -version, sent as X-Larkspur-Client, part of the User-Agent.
#pragma once

#include <string_view>

namespace larkspur {

inline constexpr std::string_view kVersion = "0.1.9";
inline constexpr std::string_view kClientHeader = "X-Larkspur-Client";
inline constexpr std::string_view kUserAgent = "larkspur-client/0.1.9";

}  // namespace larkspur
