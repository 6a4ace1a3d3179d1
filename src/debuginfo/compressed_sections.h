// DWARF sections stored compressed (SHF_COMPRESSED with zlib): inflated into memory of their own,
// which costs the whole of each section at the first address (the build writes them plain).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "debuginfo/elf_sections.h"

namespace larkspur::debuginfo {

// Inflates each of sections.Compressed into `storage` and points its view there. A section that
// is not zlib, is damaged, or claims more than 1032 times its compressed size (zlib's most) or
// 1 GiB is left empty.
void inflateSections(ElfSections& sections, std::deque<std::vector<std::uint8_t>>& storage);

}  // namespace larkspur::debuginfo
