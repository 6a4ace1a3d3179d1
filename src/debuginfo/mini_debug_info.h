// MiniDebugInfo: the xz-compressed ELF file in a stripped binary's .gnu_debugdata section, which
// keeps the symbols of the functions that .dynsym leaves out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "debuginfo/byte_cursor.h"

namespace larkspur::debuginfo {

// The decompressed bytes of an xz stream; empty when it is damaged or would pass `limit` bytes.
std::vector<std::uint8_t> decompressXz(Bytes compressed, std::size_t limit);

}  // namespace larkspur::debuginfo
