// The client's version: printed by -version, sent as X-Larkspur-Client, part of the User-Agent.
#pragma once

#include <string_view>

// The build passes the project version of the top CMakeLists.txt, its one written place.
#ifndef LARKSPUR_VERSION
#error "LARKSPUR_VERSION is defined by the build (the project version)"
#endif

namespace larkspur {

inline constexpr std::string_view kVersion = LARKSPUR_VERSION;
inline constexpr std::string_view kClientHeader = "X-Larkspur-Client";
inline constexpr std::string_view kUserAgent = "larkspur-client/" LARKSPUR_VERSION;

}  // namespace larkspur
