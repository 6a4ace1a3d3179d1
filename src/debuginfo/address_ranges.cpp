// Which addresses a DIE covers: its low and high pc, or its range list (.debug_rnglists from
// version 5 on, .debug_ranges before).
#include "debuginfo/dwarf_constants.h"
#include "debuginfo/dwarf_reader.h"

namespace larkspur::debuginfo {

// Walks the entries with a running base that starts at the unit's low pc; only offset pairs (kind
// 4) are added to it. Ends are exclusive, so an entry whose two ends are equal matches nothing.
bool DwarfReader::rnglistContains(const Unit& unit, std::uint64_t offset,
                                  std::uint64_t address) const {
  Cursor cursor(image_.Rnglists, offset);
  std::uint64_t base = unit.LowPc;
  const unsigned size = unit.AddressSize;
  while (cursor.ok()) {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    switch (cursor.u8()) {
      case 0:
        return false;  // DW_RLE_end_of_list
      case 1:
        // A new base covers no address itself, so the range test below is skipped.
        base = indexedAddress(unit, cursor.uleb());
        continue;
      case 2:
        begin = indexedAddress(unit, cursor.uleb());
        end = indexedAddress(unit, cursor.uleb());
        break;
      case 3:
        begin = indexedAddress(unit, cursor.uleb());
        end = begin + cursor.uleb();
        break;
      case 4:
        begin = base + cursor.uleb();
        end = base + cursor.uleb();
        break;
      case 5:
        base = cursor.fixed(size);
        continue;
      case 6:
        begin = cursor.fixed(size);
        end = cursor.fixed(size);
        break;
      case 7:
        begin = cursor.fixed(size);
        end = begin + cursor.uleb();
        break;
      default:
        // The operands of an unknown kind have no known length, so the entries after it cannot be
        // found.
        return false;
    }
    if (address >= begin && address < end) return true;
  }
  return false;
}

// Reads pairs of offsets from a running base: with base 0x1000, the pair 0x10, 0x20 covers 0x1010
// to 0x101f. A pair that starts with the largest address of the unit's size replaces the base
// instead.
bool DwarfReader::oldRangesContain(const Unit& unit, std::uint64_t offset,
                                   std::uint64_t address) const {
  Cursor cursor(image_.Ranges, offset);
  const unsigned size = unit.AddressSize;
  const std::uint64_t largest = size == 8 ? ~std::uint64_t{0} : 0xffffffffU;
  std::uint64_t base = unit.LowPc;
  while (cursor.ok()) {
    const std::uint64_t begin = cursor.fixed(size);
    const std::uint64_t end = cursor.fixed(size);
    // Also ends a list that runs off the section, since failed reads give zeros.
    if (begin == 0 && end == 0) return false;
    if (begin == largest) {
      base = end;
    } else if (address >= base + begin && address < base + end) {
      return true;
    }
  }
  return false;
}

bool DwarfReader::rangesContain(const Unit& unit, const Value& ranges,
                                std::uint64_t address) const {
  if (unit.Version < 5) return oldRangesContain(unit, ranges.Number, address);
  std::uint64_t offset = ranges.Number;
  if (ranges.Form == kFormRnglistx) {
    // An index into the offsets that follow the unit's list header.
    const std::optional<std::uint64_t> at =
        scaledOffset(unit.RnglistsBase, ranges.Number, unit.offsetSize());
    if (!at) return false;
    Cursor cursor(image_.Rnglists, *at);
    const std::uint64_t relative = cursor.fixed(unit.offsetSize());
    // A failed read gives 0, which would pass for a list at the base itself. With base 0xc, 4-byte
    // offsets and index 2, the entry is read at 0x14; if it holds 0x30, the list starts at 0x3c.
    if (!cursor.ok() || relative > UINT64_MAX - unit.RnglistsBase) return false;
    offset = unit.RnglistsBase + relative;
  }
  return rnglistContains(unit, offset, address);
}

// Collects one attribute at a time into `range`. A length is stored as it is and added to the low
// pc only in holds(), so the attributes may come in either order.
void DwarfReader::readRange(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                            DieRange& range) const {
  if (attribute.Name == kAtLowPc) {
    range.HasLow = true;
    range.Low = addressOf(unit, value);
  } else if (attribute.Name == kAtHighPc) {
    // An address, or (from version 4 on, as a constant) the length from the low one.
    range.HasHigh = true;
    range.HighIsOffset = value.Form != kFormAddr && !isIndexedAddress(value.Form);
    range.High = range.HighIsOffset ? value.Number : addressOf(unit, value);
  } else if (attribute.Name == kAtRanges) {
    range.Ranges = value;
  }
}

// A range list wins over the low and high pc; without one, both of those are needed. Low 0x400
// with a length of 0x20 covers 0x400 to 0x41f.
bool DwarfReader::holds(const Unit& unit, const DieRange& range, std::uint64_t address) const {
  if (range.Ranges) return rangesContain(unit, *range.Ranges, address);
  if (!range.HasLow || !range.HasHigh) return false;
  const std::uint64_t high = range.HighIsOffset ? range.Low + range.High : range.High;
  return address >= range.Low && address < high;
}

}  // namespace larkspur::debuginfo
