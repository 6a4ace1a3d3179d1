// Compile units: finding the one that holds an address, and reading its header, abbreviations
// and own DIE.
#include <algorithm>
#include <utility>

#include "debuginfo/dwarf_constants.h"
#include "debuginfo/dwarf_reader.h"

namespace larkspur::debuginfo {

// Calls visit(start, end) for each unit's extent in .debug_info until it returns true. Each
// step moves forward (past at least the length field), so the walk ends.
template <typename Visit>
void DwarfReader::forEachUnit(Visit visit) const {
  Cursor cursor(image_.Info);
  while (!cursor.atEnd() && cursor.ok()) {
    const std::uint64_t start = cursor.at();
    bool is64 = false;
    const std::size_t end = cursor.initialLength(is64);
    if (!cursor.ok() || visit(start, end)) return;
    cursor = Cursor(image_.Info, end);
  }
}

// The unit whose extent holds a .debug_info offset.
Unit* DwarfReader::unitAt(std::uint64_t offset) {
  Unit* found = nullptr;
  forEachUnit([&](std::uint64_t start, std::uint64_t end) {
    if (offset < start || offset >= end) return false;
    found = loadUnit(start);
    return true;
  });
  return found;
}

Unit* DwarfReader::loadUnit(std::uint64_t offset) {
  if (auto it = units_.find(offset); it != units_.end()) {
    return it->second.Version == 0 ? nullptr : &it->second;
  }
  Unit& unit = units_[offset];  // stays with Version 0 when it cannot be read
  Unit candidate;
  candidate.Offset = offset;
  std::uint64_t abbrev_offset = 0;
  if (!readUnitHeader(candidate, abbrev_offset) || !readAbbreviations(candidate, abbrev_offset) ||
      !readUnitDie(candidate)) {
    return nullptr;
  }
  unit = std::move(candidate);
  return &unit;
}

bool DwarfReader::readUnitHeader(Unit& unit, std::uint64_t& abbrev_offset) const {
  Cursor cursor(image_.Info, unit.Offset);
  unit.End = cursor.initialLength(unit.Is64);
  const auto version = static_cast<unsigned>(cursor.fixed(2));
  if (!cursor.ok() || version < 2 || version > 5) return false;
  if (version >= 5) {
    const std::uint8_t unit_type = cursor.u8();
    unit.AddressSize = cursor.u8();
    abbrev_offset = cursor.fixed(unit.offsetSize());
    // Skeleton and split units carry an id; type units a signature and an offset.
    if (unit_type == 4 || unit_type == 5) cursor.skip(8);
    if (unit_type == 2 || unit_type == 6) cursor.skip(8 + unit.offsetSize());
  } else {
    abbrev_offset = cursor.fixed(unit.offsetSize());
    unit.AddressSize = cursor.u8();
  }
  unit.DiesBegin = cursor.at();
  unit.Version = version;
  return cursor.ok() && unit.DiesBegin <= unit.End &&
         (unit.AddressSize == 4 || unit.AddressSize == 8);
}

// The unit's own DIE: the bases first, since its other attributes may need them.
bool DwarfReader::readUnitDie(Unit& unit) const {
  Cursor die = dies(unit, unit.DiesBegin);
  const Abbreviation* kind = unit.kind(die.uleb());
  if (kind == nullptr || (kind->Tag != kTagCompileUnit && kind->Tag != kTagPartialUnit &&
                          kind->Tag != kTagSkeletonUnit)) {
    return false;
  }
  std::vector<std::pair<std::uint64_t, Value>> values;
  for (const AttributeSpec& attribute : kind->Attributes) {
    Value value;
    if (!readValue(die, unit, attribute, value)) return false;
    if (attribute.Name == kAtStrOffsetsBase) unit.StrOffsetsBase = value.Number;
    if (attribute.Name == kAtAddrBase) unit.AddrBase = value.Number;
    if (attribute.Name == kAtRnglistsBase) unit.RnglistsBase = value.Number;
    values.emplace_back(attribute.Name, value);
  }
  for (const auto& [name, value] : values) {
    if (name == kAtLowPc) unit.LowPc = addressOf(unit, value);
    if (name == kAtStmtList) unit.StmtList = value.Number;
    if (name == kAtCompDir) unit.CompDir = textOf(unit, value);
  }
  return true;
}

bool DwarfReader::readAbbreviations(Unit& unit, std::uint64_t offset) const {
  Cursor cursor(image_.Abbrev, offset);
  unit.Abbreviations.resize(1);
  while (cursor.ok()) {
    const std::uint64_t code = cursor.uleb();
    if (code == 0) return cursor.ok();
    // Codes are small and mostly consecutive; a table indexed by them stays small.
    if (code > 100000) return false;
    if (code >= unit.Abbreviations.size()) unit.Abbreviations.resize(code + 1);
    Abbreviation& abbreviation = unit.Abbreviations[code];
    abbreviation.Attributes.clear();  // a code defined twice keeps its last definition
    abbreviation.Tag = cursor.uleb();
    unit.HasClasses = unit.HasClasses || isClass(abbreviation.Tag);
    abbreviation.HasChildren = cursor.u8() != 0;
    while (cursor.ok()) {
      AttributeSpec attribute;
      attribute.Name = cursor.uleb();
      attribute.Form = cursor.uleb();
      if (attribute.Form == kFormImplicitConst) attribute.ImplicitConst = cursor.sleb();
      if (attribute.Name == 0 && attribute.Form == 0) break;
      abbreviation.Attributes.push_back(attribute);
    }
  }
  return false;
}

bool DwarfReader::unitContains(const Unit& unit, std::uint64_t address) const {
  Cursor die = dies(unit, unit.DiesBegin);
  const Abbreviation* kind = unit.kind(die.uleb());
  if (kind == nullptr) return false;
  DieRange range;
  for (const AttributeSpec& attribute : kind->Attributes) {
    Value value;
    if (!readValue(die, unit, attribute, value)) return false;
    readRange(unit, attribute, value, range);
  }
  return holds(unit, range, address);
}

// Calls visit(unit_offset, address_size, pairs) for each set of .debug_aranges (its (start,
// length) pairs, for one unit) until it returns true; a set whose header is damaged ends the walk.
template <typename Visit>
void DwarfReader::forEachArangesSet(Visit visit) const {
  Cursor cursor(image_.Aranges);
  while (!cursor.atEnd() && cursor.ok()) {
    const std::uint64_t set_start = cursor.at();
    bool is64 = false;
    const std::size_t set_end = cursor.initialLength(is64);
    cursor.fixed(2);  // version
    const std::uint64_t unit_offset = cursor.fixed(is64 ? 8 : 4);
    const unsigned address_size = cursor.u8();
    cursor.u8();  // segment selector size
    if (!cursor.ok() || cursor.at() > set_end || (address_size != 4 && address_size != 8)) return;
    // The pairs start at a multiple of their size from the set's start.
    const std::uint64_t pair_size = 2ULL * address_size;
    Cursor pairs(image_.Aranges.first(set_end),
                 set_start + (cursor.at() - set_start + pair_size - 1) / pair_size * pair_size);
    if (visit(unit_offset, address_size, pairs)) return;
    cursor = Cursor(image_.Aranges, set_end);
  }
}

// The unit that .debug_aranges gives for the address.
std::optional<std::uint64_t> DwarfReader::arangesUnit(std::uint64_t address) const {
  std::optional<std::uint64_t> found;
  forEachArangesSet([&](std::uint64_t unit_offset, unsigned address_size, Cursor& pairs) {
    for (std::uint64_t start = pairs.fixed(address_size), size = pairs.fixed(address_size);
         pairs.ok() && (start != 0 || size != 0);
         start = pairs.fixed(address_size), size = pairs.fixed(address_size)) {
      if (address >= start && address - start < size) {
        found = unit_offset;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The units that .debug_aranges lists, sorted, read once.
const std::vector<std::uint64_t>& DwarfReader::arangesUnits() {
  if (!aranges_units_) {
    std::vector<std::uint64_t>& units = aranges_units_.emplace();
    forEachArangesSet([&](std::uint64_t unit_offset, unsigned /*address_size*/, Cursor& /*pairs*/) {
      units.push_back(unit_offset);
      return false;
    });
    std::ranges::sort(units);
  }
  return *aranges_units_;
}

// The unit whose own DIE's ranges hold the address, each unit read in turn but those in `skip`
// (sorted).
Unit* DwarfReader::unitByRanges(std::uint64_t address, const std::vector<std::uint64_t>& skip) {
  Unit* found = nullptr;
  forEachUnit([&](std::uint64_t start, std::uint64_t /*end*/) {
    if (std::ranges::binary_search(skip, start)) return false;
    Unit* unit = loadUnit(start);
    if (unit == nullptr || !unitContains(*unit, address)) return false;
    found = unit;
    return true;
  });
  return found;
}

// .debug_aranges finds the unit without reading the others. A unit it does not list (an object
// built without it: clang writes none by default, and a link may mix both) is found by its own
// ranges; a unit it lists has all its code there, so only the others are read.
Unit* DwarfReader::unitFor(std::uint64_t address) {
  if (image_.Aranges.empty()) return unitByRanges(address, {});
  if (const std::optional<std::uint64_t> offset = arangesUnit(address)) {
    if (Unit* unit = loadUnit(*offset)) return unit;
  }
  return unitByRanges(address, arangesUnits());
}

}  // namespace larkspur::debuginfo
