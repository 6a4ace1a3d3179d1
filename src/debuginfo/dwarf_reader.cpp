// One address: its compile unit, the chain of scopes down to it, their names and positions.
#include "debuginfo/dwarf_reader.h"

#include <algorithm>

#include "debuginfo/dwarf_constants.h"
#include "debuginfo/symbol_table.h"

namespace larkspur::debuginfo {

void DwarfReader::describe(std::uint64_t address, std::vector<Frame>& out) {
  Unit* unit = unitFor(address);
  if (unit == nullptr) return;
  std::vector<Scope> chain;
  if (!findScopes(*unit, address, chain)) return;
  // Only the scopes from the function that holds the address inwards.
  const auto holder = std::find_if(chain.rbegin(), chain.rend(),
                                   [](const Scope& s) { return s.Tag == kTagSubprogram; });
  if (holder == chain.rend()) return;
  chain.erase(chain.begin(), chain.begin() + (chain.rend() - holder - 1));

  std::string file;
  int line = 0;
  lineFor(*unit, address, file, line);
  LineHeader header;  // for the inlined calls' positions, read once they need it
  bool header_read = false;
  for (std::size_t i = chain.size(); i-- > 0;) {
    const Scope& scope = chain[i];
    Frame frame;
    frame.File = file;
    frame.Line = line;
    const Naming names = naming(unit, scope.Offset);
    frame.Artificial = names.Artificial;
    // The function that holds the address: the symbol table names it whatever its linkage.
    const std::string_view symbol =
        i == 0 ? functionSymbolAt(image_.Symtab, image_.Strtab, address) : std::string_view();
    if (!symbol.empty()) {
      frame.Name = symbol;
      frame.Linkage = true;
    } else if (!names.Linkage.empty()) {
      frame.Name = names.Linkage;
      frame.Linkage = true;
    } else {
      frame.Name = names.Name;
    }
    out.push_back(std::move(frame));
    if (i == 0) break;
    // The inlined call's position is in the scope around it.
    if (!header_read) {
      header_read = true;
      if (!readLineHeader(*unit, header)) header = LineHeader{};
    }
    file = filePath(*unit, header, scope.CallFile);
    line = static_cast<int>(scope.CallLine);
  }
}

}  // namespace larkspur::debuginfo
