// Function symbols of an ELF symbol table (.symtab or .dynsym, with its string table).
#pragma once

#include <cstdint>
#include <string_view>

#include "debuginfo/byte_cursor.h"

namespace larkspur::debuginfo {

// The (mangled) name of the defined function whose extent holds the address; empty when none.
std::string_view functionSymbolAt(Bytes symbols, Bytes strings, std::uint64_t address);

}  // namespace larkspur::debuginfo
