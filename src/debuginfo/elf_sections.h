// The sections of a 64-bit little-endian ELF file that naming its addresses needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "debuginfo/byte_cursor.h"

namespace larkspur::debuginfo {

// Each a view into the file's bytes; empty when the file has no such section (or has it reaching
// past the file's end, or compressed: see Compressed).
struct ElfSections {
  Bytes Info, Abbrev, Aranges, Line, Str, LineStr, StrOffsets, Addr, Rnglists, Ranges;
  Bytes Symtab, Strtab, Dynsym, Dynstr;
  Bytes BuildId;       // .note.gnu.build-id
  Bytes DebugLink;     // .gnu_debuglink
  Bytes GnuDebugData;  // .gnu_debugdata: MiniDebugInfo, an xz-compressed ELF file
  // The DWARF sections stored compressed (SHF_COMPRESSED, as objcopy --compress-debug-sections
  // and Debian's dh_strip write them): name and bytes, compression header included.
  std::vector<std::pair<std::string_view, Bytes>> Compressed;

  // Whether the file holds the DWARF that names addresses, plain or compressed.
  [[nodiscard]] bool hasDwarf() const {
    return (!Info.empty() || isCompressed(".debug_info")) &&
           (!Abbrev.empty() || isCompressed(".debug_abbrev"));
  }
  [[nodiscard]] bool isCompressed(std::string_view name) const {
    return std::ranges::any_of(Compressed, [&](const auto& entry) { return entry.first == name; });
  }
  // The view of the section of that name; null for a section not read.
  Bytes* named(std::string_view name);
};

// The sections of the ELF file in `file`; nothing when it is not such a file.
std::optional<ElfSections> readElfSections(Bytes file);

// The build id in the bytes of a .note.gnu.build-id section; empty when there is none.
Bytes buildIdOf(Bytes note);

// What a .gnu_debuglink section names: the debug file's name and its CRC-32.
struct DebugLink {
  std::string_view Name;
  std::uint32_t Crc = 0;
};
std::optional<DebugLink> readDebugLink(Bytes section);

}  // namespace larkspur::debuginfo
