/*
 * Scans a symbol table in order and names the first defined function that holds the address.
 */
#include "debuginfo/symbol_table.h"

#include <algorithm>
#include <cstring>

#include <elf.h>

namespace larkspur::debuginfo {

std::string_view functionSymbolAt(Bytes symbols, Bytes strings, std::uint64_t address) {
  const std::size_t count = symbols.size() / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Sym symbol{};
    std::memcpy(&symbol, symbols.data() + i * sizeof symbol, sizeof symbol);  // NOLINT
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
    // Comparing the distance avoids overflow in start plus size. A symbol of size 0 counts as one
    // byte: at 0x1000 it matches only 0x1000.
    if (address >= symbol.st_value &&
        address - symbol.st_value < std::max<std::uint64_t>(symbol.st_size, 1)) {
      return stringAt(strings, symbol.st_name);
    }
  }
  return {};
}

}  // namespace larkspur::debuginfo
