// What the DWARF reader keeps of a compile unit, and the records it reads from DIEs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::debuginfo {

struct AttributeSpec {
  std::uint64_t Name = 0;
  std::uint64_t Form = 0;
  std::int64_t ImplicitConst = 0;
};

struct Abbreviation {
  std::uint64_t Tag = 0;
  bool HasChildren = false;
  std::vector<AttributeSpec> Attributes;
};

// A compile unit: its header, abbreviations and the bases its indexed forms need.
struct Unit {
  std::uint64_t Offset = 0;     // of the header in .debug_info
  std::uint64_t DiesBegin = 0;  // the first DIE
  std::uint64_t End = 0;        // never past the section's end
  unsigned Version = 0;
  unsigned AddressSize = 8;
  bool Is64 = false;
  std::vector<Abbreviation> Abbreviations;  // by code; code 0 is never used
  bool HasClasses = false;  // whether any DIE can describe a class (the full debug information)
  std::uint64_t StrOffsetsBase = 8;
  std::uint64_t AddrBase = 8;
  std::uint64_t RnglistsBase = 0;
  std::uint64_t LowPc = 0;
  std::optional<std::uint64_t> StmtList;
  std::string CompDir;
  [[nodiscard]] unsigned offsetSize() const { return Is64 ? 8 : 4; }
  // The abbreviation of a DIE's code, or null for a code the unit does not define.
  [[nodiscard]] const Abbreviation* kind(std::uint64_t code) const {
    return code == 0 || code >= Abbreviations.size() ? nullptr : &Abbreviations[code];
  }
};

// An attribute's value as read: a number (constants, flags, addresses and references resolved
// to plain numbers as far as the unit allows) or a string.
struct Value {
  std::uint64_t Form = 0;
  std::uint64_t Number = 0;
  std::string_view Text;
};

// The header of a unit's line program, up to the program itself.
struct LineHeader {
  unsigned Version = 0;
  unsigned MinLength = 1;
  int LineBase = 0;
  unsigned LineRange = 1;
  unsigned OpcodeBase = 1;
  std::vector<std::uint8_t> OpcodeLengths;
  std::vector<std::string_view> Directories;
  std::vector<std::pair<std::string_view, std::uint64_t>> Files;  // name, directory index
  std::size_t Program = 0;  // where the program starts and ends in .debug_line
  std::size_t End = 0;
};

// What a DIE says of the code it covers, read with its attributes.
struct DieRange {
  bool HasLow = false;
  bool HasHigh = false;
  bool HighIsOffset = false;
  std::uint64_t Low = 0;
  std::uint64_t High = 0;
  std::optional<Value> Ranges;
  [[nodiscard]] bool hasCode() const { return Ranges || (HasLow && HasHigh); }
};

}  // namespace larkspur::debuginfo
