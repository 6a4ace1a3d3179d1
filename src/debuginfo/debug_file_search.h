// Where the separate debug file of an executable is looked for: by its build id, and by the
// name and CRC that its .gnu_debuglink section gives, in the places gdb and elfutils look.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debuginfo/byte_cursor.h"

namespace larkspur::debuginfo {

// ROOT/.build-id/xx/rest.debug, the id's first byte naming the folder, in lower-case
// hexadecimal; empty for an id of fewer than two bytes.
std::string buildIdPath(std::string_view root, Bytes build_id);

// Beside the executable, in its .debug folder, and under ROOT in a mirror of its folder.
// `executable` is the executable's real path (no symbolic links).
std::vector<std::string> debugLinkPaths(std::string_view executable, std::string_view root,
                                        std::string_view name);

// The CRC-32 that a .gnu_debuglink section holds for its debug file (zlib's).
std::uint32_t debugLinkCrc(Bytes file);

}  // namespace larkspur::debuginfo
