// Attribute values by form, and the strings and addresses that indexed forms refer to.
#include "debuginfo/dwarf_constants.h"
#include "debuginfo/dwarf_reader.h"

namespace larkspur::debuginfo {

// Takes two steps: the index picks an entry in .debug_str_offsets, and that entry is the string's
// offset in .debug_str. With a base of 8 and 4-byte offsets, index 3 reads the entry at 8 + 3 * 4
// = 20.
std::string_view DwarfReader::indexedString(const Unit& unit, std::uint64_t index) const {
  const std::optional<std::uint64_t> at =
      scaledOffset(unit.StrOffsetsBase, index, unit.offsetSize());
  if (!at) return {};
  Cursor cursor(image_.StrOffsets, *at);
  const std::uint64_t offset = cursor.fixed(unit.offsetSize());
  return cursor.ok() ? stringAt(image_.Str, offset) : std::string_view();
}

// One step only, as .debug_addr holds the addresses themselves. Gives 0 when the entry's offset
// cannot be worked out.
std::uint64_t DwarfReader::indexedAddress(const Unit& unit, std::uint64_t index) const {
  const std::optional<std::uint64_t> at = scaledOffset(unit.AddrBase, index, unit.AddressSize);
  if (!at) return 0;
  Cursor cursor(image_.Addr, *at);
  return cursor.fixed(unit.AddressSize);
}

// Resolves an index only when asked, since a unit's DIE may give its string offsets base after an
// attribute that depends on it.
std::string_view DwarfReader::textOf(const Unit& unit, const Value& value) const {
  return isIndexedString(value.Form) ? indexedString(unit, value.Number) : value.Text;
}

std::uint64_t DwarfReader::addressOf(const Unit& unit, const Value& value) const {
  return isIndexedAddress(value.Form) ? indexedAddress(unit, value.Number) : value.Number;
}

// Reads one attribute's value. Strings are looked up; indexed addresses and strings are looked
// up too once the unit's bases are known (Number keeps the index before).
bool DwarfReader::readValue(Cursor& cursor, const Unit& unit, const AttributeSpec& attribute,
                            Value& value) const {
  std::uint64_t form = attribute.Form;
  while (form == kFormIndirect) form = cursor.uleb();
  // Keeps the form found behind any indirection, as textOf and addressOf choose their path by it.
  value.Form = form;
  const unsigned offset_size = unit.offsetSize();
  switch (form) {
    case kFormAddr:
      value.Number = cursor.fixed(unit.AddressSize);
      break;
    case kFormData1:
    case kFormRef1:
    case kFormFlag:
    case kFormStrx1:
    case kFormAddrx1:
      value.Number = cursor.fixed(1);
      break;
    case kFormData2:
    case kFormRef2:
    case kFormStrx2:
    case kFormAddrx2:
      value.Number = cursor.fixed(2);
      break;
    case kFormStrx3:
    case kFormAddrx3:
      value.Number = cursor.fixed(3);
      break;
    case kFormData4:
    case kFormRef4:
    case kFormRefSup4:
    case kFormStrx4:
    case kFormAddrx4:
      value.Number = cursor.fixed(4);
      break;
    case kFormData8:
    case kFormRef8:
    case kFormRefSig8:
    case kFormRefSup8:
      value.Number = cursor.fixed(8);
      break;
    case kFormData16:
      // Too wide for Number, so it is only stepped over to reach the next attribute.
      cursor.skip(16);
      break;
    case kFormSdata:
      // The sign survives as two's complement: -1 is kept as 2^64 - 1 and comes back when cast to
      // a signed type.
      value.Number = static_cast<std::uint64_t>(cursor.sleb());
      break;
    case kFormUdata:
    case kFormRefUdata:
    case kFormStrx:
    case kFormAddrx:
    case kFormLoclistx:
    case kFormRnglistx:
    case kFormGnuAddrIndex:
    case kFormGnuStrIndex:
      value.Number = cursor.uleb();
      break;
    case kFormRefAddr:
      // DWARF 2 gave this reference the size of an address; later versions give it the size of an
      // offset.
      value.Number = cursor.fixed(unit.Version <= 2 ? unit.AddressSize : offset_size);
      break;
    case kFormStrp:
    case kFormLineStrp:
    case kFormSecOffset:
    case kFormStrpSup:
    case kFormGnuRefAlt:
    case kFormGnuStrpAlt:
      value.Number = cursor.fixed(offset_size);
      break;
    case kFormString:
      value.Text = cursor.cstr();
      break;
    case kFormFlagPresent:
      value.Number = 1;
      break;
    case kFormImplicitConst:
      // Nothing is read from the DIE here, so the cursor stays where it is.
      value.Number = static_cast<std::uint64_t>(attribute.ImplicitConst);
      break;
    case kFormBlock1:
      // The inner call reads the length and moves past it before the outer one skips that many
      // bytes. The block's contents are not kept.
      cursor.skip(cursor.fixed(1));
      break;
    case kFormBlock2:
      cursor.skip(cursor.fixed(2));
      break;
    case kFormBlock4:
      cursor.skip(cursor.fixed(4));
      break;
    case kFormBlock:
    case kFormExprloc:
      cursor.skip(cursor.uleb());
      break;
    default:
      return false;  // a form this reader does not know: its size is unknown
  }
  // These two need no base from the unit, so their text can be looked up at once. Offsets into a
  // supplementary file get no text.
  if (form == kFormStrp) value.Text = stringAt(image_.Str, value.Number);
  if (form == kFormLineStrp) value.Text = stringAt(image_.LineStr, value.Number);
  // The value may already be filled in when the bytes ran out, so it counts only if this is true.
  return cursor.ok();
}

}  // namespace larkspur::debuginfo
