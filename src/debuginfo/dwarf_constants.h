// DWARF's tag, attribute and form numbers that the reader uses (dwarf.h is not part of the C
// library's headers).
#pragma once

#include <cstdint>

namespace larkspur::debuginfo {

constexpr std::uint64_t kTagClassType = 0x02;
constexpr std::uint64_t kTagStructureType = 0x13;
constexpr std::uint64_t kTagUnionType = 0x17;
constexpr std::uint64_t kTagLexicalBlock = 0x0b;
// A call expanded in place. Its DIE lies inside the function it was inlined into, so describe
// looks for the innermost kTagSubprogram as the holder of the address and keeps the inlined calls
// within it.
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagPartialUnit = 0x3c;
constexpr std::uint64_t kTagSkeletonUnit = 0x4a;
constexpr std::uint64_t kAtSibling = 0x01;
constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
// Either an address or, from DWARF 4 on, a constant counted from the low pc: low 0x1000 with the
// constant 0x20 ends at 0x1020, which is itself outside the range.
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtCompDir = 0x1b;
// Refers to the DIE that holds what this one leaves out, such as its name; an inlined call points
// to its abstract function this way.
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtArtificial = 0x34;
constexpr std::uint64_t kAtSpecification = 0x47;
constexpr std::uint64_t kAtRanges = 0x55;
// A number in the line program's file table, not a path: describe passes it to filePath to place
// the frame around the inlined call.
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtLinkageName = 0x6e;
// The vendor number for the linkage name, from before DWARF 4 gave it a standard one.
constexpr std::uint64_t kAtMipsLinkageName = 0x2007;
constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
constexpr std::uint64_t kAtAddrBase = 0x73;
constexpr std::uint64_t kAtRnglistsBase = 0x74;
constexpr std::uint64_t kFormAddr = 0x01;
constexpr std::uint64_t kFormBlock2 = 0x03;
constexpr std::uint64_t kFormBlock4 = 0x04;
constexpr std::uint64_t kFormData2 = 0x05;
constexpr std::uint64_t kFormData4 = 0x06;
constexpr std::uint64_t kFormData8 = 0x07;
constexpr std::uint64_t kFormString = 0x08;
constexpr std::uint64_t kFormBlock = 0x09;
constexpr std::uint64_t kFormBlock1 = 0x0a;
constexpr std::uint64_t kFormData1 = 0x0b;
constexpr std::uint64_t kFormFlag = 0x0c;
constexpr std::uint64_t kFormSdata = 0x0d;
constexpr std::uint64_t kFormStrp = 0x0e;
constexpr std::uint64_t kFormUdata = 0x0f;
constexpr std::uint64_t kFormRefAddr = 0x10;
constexpr std::uint64_t kFormRef1 = 0x11;
constexpr std::uint64_t kFormRef2 = 0x12;
constexpr std::uint64_t kFormRef4 = 0x13;
constexpr std::uint64_t kFormRef8 = 0x14;
constexpr std::uint64_t kFormRefUdata = 0x15;
// The real form is stored in the DIE ahead of the value, so the value's size is known only once
// that is read.
constexpr std::uint64_t kFormIndirect = 0x16;
constexpr std::uint64_t kFormSecOffset = 0x17;
constexpr std::uint64_t kFormExprloc = 0x18;
constexpr std::uint64_t kFormFlagPresent = 0x19;
constexpr std::uint64_t kFormStrx = 0x1a;
constexpr std::uint64_t kFormAddrx = 0x1b;
constexpr std::uint64_t kFormRefSup4 = 0x1c;
constexpr std::uint64_t kFormStrpSup = 0x1d;
constexpr std::uint64_t kFormData16 = 0x1e;
constexpr std::uint64_t kFormLineStrp = 0x1f;
constexpr std::uint64_t kFormRefSig8 = 0x20;
// The value sits in the abbreviation, and the DIE holds no bytes for it.
constexpr std::uint64_t kFormImplicitConst = 0x21;
constexpr std::uint64_t kFormLoclistx = 0x22;
constexpr std::uint64_t kFormRnglistx = 0x23;
constexpr std::uint64_t kFormRefSup8 = 0x24;
constexpr std::uint64_t kFormStrx1 = 0x25;
constexpr std::uint64_t kFormStrx2 = 0x26;
constexpr std::uint64_t kFormStrx3 = 0x27;
constexpr std::uint64_t kFormStrx4 = 0x28;
constexpr std::uint64_t kFormAddrx1 = 0x29;
constexpr std::uint64_t kFormAddrx2 = 0x2a;
constexpr std::uint64_t kFormAddrx3 = 0x2b;
constexpr std::uint64_t kFormAddrx4 = 0x2c;
constexpr std::uint64_t kFormGnuAddrIndex = 0x1f01;
constexpr std::uint64_t kFormGnuStrIndex = 0x1f02;
// This form and the next hold offsets into a supplementary file, so they cannot be looked up in
// this file's own sections.
constexpr std::uint64_t kFormGnuRefAlt = 0x1f20;
constexpr std::uint64_t kFormGnuStrpAlt = 0x1f21;

inline bool isClass(std::uint64_t tag) {
  return tag == kTagClassType || tag == kTagStructureType || tag == kTagUnionType;
}

inline bool isFunction(std::uint64_t tag) {
  return tag == kTagSubprogram || tag == kTagInlinedSubroutine;
}

// Tells whether a value's Number is an index that textOf must resolve through .debug_str_offsets.
// A string-index form left out here would come out as empty text.
inline bool isIndexedString(std::uint64_t form) {
  return form == kFormStrx || form == kFormStrx1 || form == kFormStrx2 || form == kFormStrx3 ||
         form == kFormStrx4 || form == kFormGnuStrIndex;
}

// The same test for .debug_addr. A form left out here would make addressOf return the raw index as
// if it were an address.
inline bool isIndexedAddress(std::uint64_t form) {
  return form == kFormAddrx || form == kFormAddrx1 || form == kFormAddrx2 || form == kFormAddrx3 ||
         form == kFormAddrx4 || form == kFormGnuAddrIndex;
}

}  // namespace larkspur::debuginfo
