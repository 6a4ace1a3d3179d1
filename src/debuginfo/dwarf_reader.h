// A reader of the DWARF (versions 2 to 5, as gcc and clang write it) in one ELF file, for naming
// addresses: it touches only what one address needs. The compile unit that holds the address
// comes from .debug_aranges (or, for the units it leaves out, from their own ranges); that unit's
// tree of functions and inlined calls is walked down to the address, its line program run up to
// it, and the function that holds it looked up in the symbol table. Only the units read are kept
// (their headers, bases and abbreviation tables).
//
// Every length and offset comes from the file and is checked against what is left of its section
// before use, so a damaged file ends a lookup early and never reads outside its sections or loops.
// Its parts live in units.cpp, forms.cpp, address_ranges.cpp, scopes.cpp and line_program.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debuginfo/byte_cursor.h"
#include "debuginfo/dwarf_unit.h"
#include "debuginfo/elf_sections.h"
#include "debuginfo/symbolizer.h"

namespace larkspur::debuginfo {

class DwarfReader {
 public:
  // `sections` must outlive the reader.
  explicit DwarfReader(const ElfSections& sections) : image_(sections) {}

  // Appends the frames at the address, innermost first.
  void describe(std::uint64_t address, std::vector<Frame>& out);

 private:
  struct Scope {
    std::uint64_t Offset = 0;  // of the DIE
    std::uint64_t Tag = 0;
    std::uint64_t CallFile = 0;
    std::uint64_t CallLine = 0;
  };
  struct Naming {
    std::string_view Name;
    std::string_view Linkage;
    bool Artificial = false;
  };

  // A DIE read with what a walk down to an address needs of it.
  struct ScopeDie {
    const Abbreviation* Kind = nullptr;
    Scope Position;
    DieRange Range;
    std::optional<std::uint64_t> Sibling;
  };

  // units.cpp
  Unit* unitFor(std::uint64_t address);
  template <typename Visit>
  void forEachArangesSet(Visit visit) const;
  [[nodiscard]] std::optional<std::uint64_t> arangesUnit(std::uint64_t address) const;
  const std::vector<std::uint64_t>& arangesUnits();
  Unit* unitByRanges(std::uint64_t address, const std::vector<std::uint64_t>& skip);
  template <typename Visit>
  void forEachUnit(Visit visit) const;
  Unit* unitAt(std::uint64_t offset);
  Unit* loadUnit(std::uint64_t offset);
  bool readUnitHeader(Unit& unit, std::uint64_t& abbrev_offset) const;
  bool readUnitDie(Unit& unit) const;
  bool readAbbreviations(Unit& unit, std::uint64_t offset) const;
  bool unitContains(const Unit& unit, std::uint64_t address) const;

  // forms.cpp
  bool readValue(Cursor& cursor, const Unit& unit, const AttributeSpec& attribute,
                 Value& value) const;
  [[nodiscard]] std::string_view indexedString(const Unit& unit, std::uint64_t index) const;
  [[nodiscard]] std::uint64_t indexedAddress(const Unit& unit, std::uint64_t index) const;
  [[nodiscard]] std::string_view textOf(const Unit& unit, const Value& value) const;
  [[nodiscard]] std::uint64_t addressOf(const Unit& unit, const Value& value) const;

  // address_ranges.cpp
  void readRange(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                 DieRange& range) const;
  [[nodiscard]] bool holds(const Unit& unit, const DieRange& range, std::uint64_t address) const;
  [[nodiscard]] bool rangesContain(const Unit& unit, const Value& ranges,
                                   std::uint64_t address) const;
  [[nodiscard]] bool rnglistContains(const Unit& unit, std::uint64_t offset,
                                     std::uint64_t address) const;
  [[nodiscard]] bool oldRangesContain(const Unit& unit, std::uint64_t offset,
                                      std::uint64_t address) const;

  // scopes.cpp
  bool skipAttributes(Cursor& cursor, const Unit& unit, const Abbreviation& kind) const;
  bool skipChildren(Cursor& cursor, const Unit& unit) const;
  bool skipOver(Cursor& cursor, const Unit& unit, const ScopeDie& die) const;
  bool readScopeDie(Cursor& cursor, const Unit& unit, std::uint64_t code, ScopeDie& die) const;
  bool findScopes(const Unit& unit, std::uint64_t address, std::vector<Scope>& chain) const;
  void addNames(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                Naming& result) const;
  Naming naming(Unit* unit, std::uint64_t die_offset);

  // line_program.cpp
  bool readEntry(const Unit& unit, Cursor& cursor, const std::vector<AttributeSpec>& format,
                 std::string_view& path, std::uint64_t& directory) const;
  bool readEntryLists(const Unit& unit, Cursor& cursor, LineHeader& header) const;
  static bool readOldFileTable(const Unit& unit, Cursor& cursor, LineHeader& header);
  bool readFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) const;
  bool readLineHeader(const Unit& unit, LineHeader& header) const;
  [[nodiscard]] static std::string filePath(const Unit& unit, const LineHeader& header,
                                            std::uint64_t index);
  bool lineFor(const Unit& unit, std::uint64_t address, std::string& file, int& line) const;

  // A DIE's bytes: the unit's part of .debug_info from `at` on.
  [[nodiscard]] Cursor dies(const Unit& unit, std::uint64_t at) const {
    return Cursor(image_.Info.first(unit.End), at);
  }

  const ElfSections& image_;
  std::unordered_map<std::uint64_t, Unit> units_;
  std::optional<std::vector<std::uint64_t>> aranges_units_;
};

}  // namespace larkspur::debuginfo
