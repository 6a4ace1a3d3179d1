// A reader of the DWARF (versions 2 to 5, as gcc and clang write it) in the executable's own
// file, for naming addresses: it maps the file and touches only what one address needs. The
// compile unit that holds the address comes from .debug_aranges (or, without it, from the units'
// own ranges); that unit's tree of functions and inlined calls is walked down to the address, its
// line program run up to it, and the function that holds it looked up in the symbol table. Only
// the units read are kept (their headers, bases and abbreviation tables), and release() gives the
// file's pages back; the caller keeps what it makes of an address.
#include "log/symbolizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspur::log {
namespace {

// DWARF constants (dwarf.h is not part of the C library's headers).
constexpr std::uint64_t kTagClassType = 0x02;
constexpr std::uint64_t kTagStructureType = 0x13;
constexpr std::uint64_t kTagUnionType = 0x17;
constexpr std::uint64_t kTagLexicalBlock = 0x0b;
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagPartialUnit = 0x3c;
constexpr std::uint64_t kTagSkeletonUnit = 0x4a;
constexpr std::uint64_t kAtSibling = 0x01;
constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtCompDir = 0x1b;
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtArtificial = 0x34;
constexpr std::uint64_t kAtSpecification = 0x47;
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtLinkageName = 0x6e;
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
constexpr std::uint64_t kFormGnuRefAlt = 0x1f20;
constexpr std::uint64_t kFormGnuStrpAlt = 0x1f21;

bool isClass(std::uint64_t tag) {
  return tag == kTagClassType || tag == kTagStructureType || tag == kTagUnionType;
}

bool isFunction(std::uint64_t tag) { return tag == kTagSubprogram || tag == kTagInlinedSubroutine; }

using Bytes = std::span<const std::uint8_t>;

// Reads little-endian values from a section; past the end it reads zeros and remembers the fault.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(Bytes bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {
    if (at_ > bytes_.size()) fail();
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool atEnd() const { return at_ >= bytes_.size(); }
  [[nodiscard]] std::size_t at() const { return at_; }
  [[nodiscard]] Bytes bytes() const { return bytes_; }
  void fail() {
    ok_ = false;
    at_ = bytes_.size();
  }

  std::uint64_t fixed(std::size_t size) {
    if (size > bytes_.size() - at_) {
      fail();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size && i < sizeof value; ++i) {
      value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    }
    at_ += size;
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (atEnd()) {
        fail();
        return 0;
      }
      const std::uint8_t byte = bytes_[at_++];
      if (shift < 64) value |= std::uint64_t{byte & 0x7fU} << shift;
      if ((byte & 0x80U) == 0) return value;
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
      if (atEnd()) {
        fail();
        return 0;
      }
      byte = bytes_[at_++];
      if (shift < 64) value |= std::uint64_t{byte & 0x7fU} << shift;
      shift += 7;
    } while ((byte & 0x80U) != 0);
    if (shift < 64 && (byte & 0x40U) != 0) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
  // A NUL-terminated string, kept in the section.
  std::string_view cstr() {
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + at_);  // NOLINT
    const std::size_t left = bytes_.size() - at_;
    const std::size_t length = strnlen(begin, left);
    if (length == left) {
      fail();
      return {};
    }
    at_ += length + 1;
    return {begin, length};
  }
  void skip(std::uint64_t size) {
    if (size > bytes_.size() - at_) {
      fail();
      return;
    }
    at_ += size;
  }
  // An initial length: 32 bits, or 0xffffffff and 64 bits (the 64-bit format).
  std::uint64_t initialLength(bool& is64) {
    std::uint64_t length = fixed(4);
    is64 = length == 0xffffffff;
    if (is64) length = fixed(8);
    return length;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::string_view stringAt(Bytes section, std::uint64_t offset) {
  if (offset >= section.size()) return {};
  Cursor cursor(section, offset);
  return cursor.cstr();
}

// The executable's file, mapped whole: only the pages read count towards resident memory.
struct Image {
  const std::uint8_t* Base = nullptr;
  std::size_t Size = 0;
  Bytes Info, Abbrev, Aranges, Line, Str, LineStr, StrOffsets, Addr, Rnglists, Ranges, Symtab,
      Strtab;

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (Base != nullptr) munmap(const_cast<std::uint8_t*>(Base), Size);  // NOLINT
  }

  // Drops the pages read from this process's memory. Each page fault maps the pages around it
  // too (64 KiB), so reading names scattered over megabytes would otherwise leave megabytes
  // resident; the file stays in the page cache, and a later read maps it again from there.
  void release() const {
    if (Base != nullptr) madvise(const_cast<std::uint8_t*>(Base), Size, MADV_DONTNEED);  // NOLINT
  }

  bool open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (fd < 0) return false;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      Size = static_cast<std::size_t>(st.st_size);
      map = mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return false;
    Base = static_cast<const std::uint8_t*>(map);
    return readSections();
  }

 private:
  [[nodiscard]] Bytes file() const { return {Base, Size}; }

  bool readSections() {
    Elf64_Ehdr header{};
    if (Size < sizeof header) return false;
    std::memcpy(&header, Base, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
      return false;
    }
    const auto section = [&](std::size_t index) {
      Elf64_Shdr shdr{};
      const std::size_t at = header.e_shoff + index * sizeof shdr;
      if (at + sizeof shdr > Size) return shdr;
      std::memcpy(&shdr, Base + at,
                  sizeof shdr);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
      return shdr;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    if (names.sh_offset + names.sh_size > Size) return false;
    const Bytes name_table = file().subspan(names.sh_offset, names.sh_size);
    const std::array<std::pair<std::string_view, Bytes*>, 12> wanted = {
        {{".debug_info", &Info},
         {".debug_abbrev", &Abbrev},
         {".debug_aranges", &Aranges},
         {".debug_line", &Line},
         {".debug_str", &Str},
         {".debug_line_str", &LineStr},
         {".debug_str_offsets", &StrOffsets},
         {".debug_addr", &Addr},
         {".debug_rnglists", &Rnglists},
         {".debug_ranges", &Ranges},
         {".symtab", &Symtab},
         {".strtab", &Strtab}}};
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr shdr = section(i);
      // Compressed sections (SHF_COMPRESSED) are not read: the build writes them plain.
      if (shdr.sh_type == SHT_NOBITS || (shdr.sh_flags & SHF_COMPRESSED) != 0) continue;
      if (shdr.sh_offset > Size || shdr.sh_size > Size - shdr.sh_offset) continue;
      const std::string_view name = stringAt(name_table, shdr.sh_name);
      for (const auto& [wanted_name, target] : wanted) {
        if (name == wanted_name) *target = file().subspan(shdr.sh_offset, shdr.sh_size);
      }
    }
    return !Info.empty() && !Abbrev.empty();
  }
};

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
  std::uint64_t End = 0;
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
};

// An attribute's value as read: a number (constants, flags, addresses and references resolved
// to plain numbers as far as the unit allows) or a string.
struct Value {
  std::uint64_t Form = 0;
  std::uint64_t Number = 0;
  std::string_view Text;
};

bool isIndexedString(std::uint64_t form) {
  return form == kFormStrx || form == kFormStrx1 || form == kFormStrx2 || form == kFormStrx3 ||
         form == kFormStrx4 || form == kFormGnuStrIndex;
}

bool isIndexedAddress(std::uint64_t form) {
  return form == kFormAddrx || form == kFormAddrx1 || form == kFormAddrx2 || form == kFormAddrx3 ||
         form == kFormAddrx4 || form == kFormGnuAddrIndex;
}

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

class Dwarf {
 public:
  explicit Dwarf(const Image& image) : image_(image) {}

  void describe(std::uint64_t address, std::vector<SymbolizedFrame>& out);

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

  Unit* unitFor(std::uint64_t address);
  std::optional<std::uint64_t> arangesUnit(std::uint64_t address) const;
  Unit* unitByRanges(std::uint64_t address);
  template <typename Visit>
  void forEachUnit(Visit visit) const;
  Unit* unitAt(std::uint64_t offset);
  Unit* loadUnit(std::uint64_t offset);
  bool readUnitHeader(Unit& unit, std::uint64_t& abbrev_offset) const;
  bool readUnitDie(Unit& unit) const;
  bool skipAttributes(Cursor& cursor, const Unit& unit, const Abbreviation& kind) const;
  bool skipChildren(Cursor& cursor, const Unit& unit) const;
  bool skipOver(Cursor& cursor, const Unit& unit, const ScopeDie& die) const;
  bool readScopeDie(Cursor& cursor, const Unit& unit, std::uint64_t code, ScopeDie& die) const;
  void addNames(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                Naming& result) const;
  bool readEntryLists(const Unit& unit, Cursor& cursor, LineHeader& header) const;
  static bool readOldFileTable(const Unit& unit, Cursor& cursor, LineHeader& header);
  bool readAbbreviations(Unit& unit, std::uint64_t offset);
  bool readValue(Cursor& cursor, const Unit& unit, const AttributeSpec& attribute,
                 Value& value) const;
  [[nodiscard]] std::string_view indexedString(const Unit& unit, std::uint64_t index) const;
  [[nodiscard]] std::uint64_t indexedAddress(const Unit& unit, std::uint64_t index) const;
  [[nodiscard]] std::string_view textOf(const Unit& unit, const Value& value) const;
  [[nodiscard]] std::uint64_t addressOf(const Unit& unit, const Value& value) const;
  void readRange(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                 DieRange& range) const;
  bool holds(const Unit& unit, const DieRange& range, std::uint64_t address) const;
  bool unitContains(Unit& unit, std::uint64_t address);
  bool rangesContain(const Unit& unit, const Value& ranges, std::uint64_t address) const;
  bool rnglistContains(const Unit& unit, std::uint64_t offset, std::uint64_t address) const;
  bool oldRangesContain(const Unit& unit, std::uint64_t offset, std::uint64_t address) const;
  bool findScopes(Unit& unit, std::uint64_t address, std::vector<Scope>& chain);
  Naming naming(Unit* unit, std::uint64_t die_offset);
  bool readFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) const;
  bool readLineHeader(const Unit& unit, LineHeader& header) const;
  [[nodiscard]] static std::string filePath(const Unit& unit, const LineHeader& header,
                                            std::uint64_t index);
  bool lineFor(const Unit& unit, std::uint64_t address, std::string& file, int& line) const;
  std::string_view symbolFor(std::uint64_t address) const;

  const Image& image_;
  std::unordered_map<std::uint64_t, Unit> units_;
};

// ---- units ---------------------------------------------------------------------------------

// Calls visit(start, end) for each unit's extent in .debug_info until it returns true.
template <typename Visit>
void Dwarf::forEachUnit(Visit visit) const {
  Cursor cursor(image_.Info);
  while (!cursor.atEnd() && cursor.ok()) {
    const std::uint64_t start = cursor.at();
    bool is64 = false;
    const std::uint64_t length = cursor.initialLength(is64);
    const std::uint64_t end = cursor.at() + length;
    if (!cursor.ok() || end > image_.Info.size() || visit(start, end)) return;
    cursor = Cursor(image_.Info, end);
  }
}

// The unit whose extent holds a .debug_info offset.
Unit* Dwarf::unitAt(std::uint64_t offset) {
  Unit* found = nullptr;
  forEachUnit([&](std::uint64_t start, std::uint64_t end) {
    if (offset < start || offset >= end) return false;
    found = loadUnit(start);
    return true;
  });
  return found;
}

Unit* Dwarf::loadUnit(std::uint64_t offset) {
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

bool Dwarf::readUnitHeader(Unit& unit, std::uint64_t& abbrev_offset) const {
  Cursor cursor(image_.Info, unit.Offset);
  const std::uint64_t length = cursor.initialLength(unit.Is64);
  unit.End = cursor.at() + length;
  const auto version = static_cast<unsigned>(cursor.fixed(2));
  if (!cursor.ok() || unit.End > image_.Info.size() || version < 2 || version > 5) return false;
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
  return cursor.ok() && (unit.AddressSize == 4 || unit.AddressSize == 8);
}

// The unit's own DIE: the bases first, since its other attributes may need them.
bool Dwarf::readUnitDie(Unit& unit) const {
  Cursor die(image_.Info.first(unit.End), unit.DiesBegin);
  const std::uint64_t code = die.uleb();
  if (code == 0 || code >= unit.Abbreviations.size()) return false;
  const Abbreviation& kind = unit.Abbreviations[code];
  if (kind.Tag != kTagCompileUnit && kind.Tag != kTagPartialUnit && kind.Tag != kTagSkeletonUnit) {
    return false;
  }
  std::vector<std::pair<std::uint64_t, Value>> values;
  for (const AttributeSpec& attribute : kind.Attributes) {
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

bool Dwarf::readAbbreviations(Unit& unit, std::uint64_t offset) {
  Cursor cursor(image_.Abbrev, offset);
  unit.Abbreviations.resize(1);
  while (cursor.ok()) {
    const std::uint64_t code = cursor.uleb();
    if (code == 0) return cursor.ok();
    // Codes are small and mostly consecutive; a table indexed by them stays small.
    if (code > 100000) return false;
    if (code >= unit.Abbreviations.size()) unit.Abbreviations.resize(code + 1);
    Abbreviation& abbreviation = unit.Abbreviations[code];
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

std::string_view Dwarf::indexedString(const Unit& unit, std::uint64_t index) const {
  const std::uint64_t at = unit.StrOffsetsBase + index * unit.offsetSize();
  Cursor cursor(image_.StrOffsets, at);
  const std::uint64_t offset = cursor.fixed(unit.offsetSize());
  return cursor.ok() ? stringAt(image_.Str, offset) : std::string_view();
}

std::uint64_t Dwarf::indexedAddress(const Unit& unit, std::uint64_t index) const {
  Cursor cursor(image_.Addr, unit.AddrBase + index * unit.AddressSize);
  return cursor.fixed(unit.AddressSize);
}

std::string_view Dwarf::textOf(const Unit& unit, const Value& value) const {
  return isIndexedString(value.Form) ? indexedString(unit, value.Number) : value.Text;
}

std::uint64_t Dwarf::addressOf(const Unit& unit, const Value& value) const {
  return isIndexedAddress(value.Form) ? indexedAddress(unit, value.Number) : value.Number;
}

// Reads one attribute's value. Strings are looked up; indexed addresses and strings are looked
// up too once the unit's bases are known (Number keeps the index before).
bool Dwarf::readValue(Cursor& cursor, const Unit& unit, const AttributeSpec& attribute,
                      Value& value) const {
  std::uint64_t form = attribute.Form;
  while (form == kFormIndirect) form = cursor.uleb();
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
      cursor.skip(16);
      break;
    case kFormSdata:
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
      value.Number = static_cast<std::uint64_t>(attribute.ImplicitConst);
      break;
    case kFormBlock1:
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
  if (form == kFormStrp) value.Text = stringAt(image_.Str, value.Number);
  if (form == kFormLineStrp) value.Text = stringAt(image_.LineStr, value.Number);
  return cursor.ok();
}

// ---- address ranges ------------------------------------------------------------------------

bool Dwarf::rnglistContains(const Unit& unit, std::uint64_t offset, std::uint64_t address) const {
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
        return false;
    }
    if (address >= begin && address < end) return true;
  }
  return false;
}

bool Dwarf::oldRangesContain(const Unit& unit, std::uint64_t offset, std::uint64_t address) const {
  Cursor cursor(image_.Ranges, offset);
  const unsigned size = unit.AddressSize;
  const std::uint64_t largest = size == 8 ? ~std::uint64_t{0} : 0xffffffffU;
  std::uint64_t base = unit.LowPc;
  while (cursor.ok()) {
    const std::uint64_t begin = cursor.fixed(size);
    const std::uint64_t end = cursor.fixed(size);
    if (begin == 0 && end == 0) return false;
    if (begin == largest) {
      base = end;
    } else if (address >= base + begin && address < base + end) {
      return true;
    }
  }
  return false;
}

bool Dwarf::rangesContain(const Unit& unit, const Value& ranges, std::uint64_t address) const {
  if (unit.Version < 5) return oldRangesContain(unit, ranges.Number, address);
  std::uint64_t offset = ranges.Number;
  if (ranges.Form == kFormRnglistx) {
    Cursor cursor(image_.Rnglists, unit.RnglistsBase + ranges.Number * unit.offsetSize());
    offset = unit.RnglistsBase + cursor.fixed(unit.offsetSize());
    if (!cursor.ok()) return false;
  }
  return rnglistContains(unit, offset, address);
}

void Dwarf::readRange(const Unit& unit, const AttributeSpec& attribute, const Value& value,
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

bool Dwarf::holds(const Unit& unit, const DieRange& range, std::uint64_t address) const {
  if (range.Ranges) return rangesContain(unit, *range.Ranges, address);
  if (!range.HasLow || !range.HasHigh) return false;
  const std::uint64_t high = range.HighIsOffset ? range.Low + range.High : range.High;
  return address >= range.Low && address < high;
}

bool Dwarf::unitContains(Unit& unit, std::uint64_t address) {
  Cursor die(image_.Info.first(unit.End), unit.DiesBegin);
  const Abbreviation& abbreviation = unit.Abbreviations[die.uleb()];
  DieRange range;
  for (const AttributeSpec& attribute : abbreviation.Attributes) {
    Value value;
    if (!readValue(die, unit, attribute, value)) return false;
    readRange(unit, attribute, value, range);
  }
  return holds(unit, range, address);
}

// The unit that .debug_aranges gives for the address: sets of (start, length) pairs, each set for
// one unit.
std::optional<std::uint64_t> Dwarf::arangesUnit(std::uint64_t address) const {
  Cursor cursor(image_.Aranges);
  while (!cursor.atEnd() && cursor.ok()) {
    const std::uint64_t set_start = cursor.at();
    bool is64 = false;
    const std::uint64_t length = cursor.initialLength(is64);
    const std::uint64_t set_end = cursor.at() + length;
    cursor.fixed(2);  // version
    const std::uint64_t unit_offset = cursor.fixed(is64 ? 8 : 4);
    const unsigned address_size = cursor.u8();
    cursor.u8();  // segment selector size
    if (!cursor.ok() || set_end > image_.Aranges.size() ||
        (address_size != 4 && address_size != 8)) {
      return std::nullopt;
    }
    // The pairs start at a multiple of their size from the set's start.
    const std::uint64_t pair_size = 2ULL * address_size;
    Cursor pairs(image_.Aranges.first(set_end),
                 set_start + (cursor.at() - set_start + pair_size - 1) / pair_size * pair_size);
    for (std::uint64_t start = pairs.fixed(address_size), size = pairs.fixed(address_size);
         pairs.ok() && (start != 0 || size != 0);
         start = pairs.fixed(address_size), size = pairs.fixed(address_size)) {
      if (address >= start && address - start < size) return unit_offset;
    }
    cursor = Cursor(image_.Aranges, set_end);
  }
  return std::nullopt;
}

// The unit whose own DIE's ranges hold the address, each unit read in turn.
Unit* Dwarf::unitByRanges(std::uint64_t address) {
  Unit* found = nullptr;
  forEachUnit([&](std::uint64_t start, std::uint64_t /*end*/) {
    Unit* unit = loadUnit(start);
    if (unit == nullptr || !unitContains(*unit, address)) return false;
    found = unit;
    return true;
  });
  return found;
}

Unit* Dwarf::unitFor(std::uint64_t address) {
  // An address that .debug_aranges leaves out has no debug information (the C runtime's start
  // code). Without that section (clang writes none by default) the units' own ranges tell.
  if (image_.Aranges.empty()) return unitByRanges(address);
  const std::optional<std::uint64_t> offset = arangesUnit(address);
  return offset ? loadUnit(*offset) : nullptr;
}

// ---- the tree of scopes ----------------------------------------------------------------------

// Whether a walk down to an address goes into a DIE's children: into what holds the address, and
// before the function that holds it is found, into namespaces. Where the debug information
// describes classes (the full kind, not the release build's), a lambda's code is described inside
// its class, inside the function that defines it: then into functions, blocks and the classes
// in functions too. Classes at namespace level hold only declarations, inlined calls only their
// own code.
bool walkInto(std::uint64_t tag, bool here, bool found, bool classes, bool inside_function) {
  if (here) return true;
  if (found || tag == kTagInlinedSubroutine) return false;
  if (!classes) return tag != kTagSubprogram && tag != kTagLexicalBlock;
  return !isClass(tag) || inside_function;
}

bool Dwarf::skipAttributes(Cursor& cursor, const Unit& unit, const Abbreviation& kind) const {
  for (const AttributeSpec& attribute : kind.Attributes) {
    Value ignored;
    if (!readValue(cursor, unit, attribute, ignored)) return false;
  }
  return true;
}

// Steps over the children of the DIE just read, and theirs, to the DIE after it.
bool Dwarf::skipChildren(Cursor& cursor, const Unit& unit) const {
  for (int depth = 1; depth > 0 && cursor.ok() && !cursor.atEnd();) {
    const std::uint64_t code = cursor.uleb();
    if (code == 0) {
      --depth;
      continue;
    }
    if (code >= unit.Abbreviations.size()) return false;
    const Abbreviation& kind = unit.Abbreviations[code];
    if (!skipAttributes(cursor, unit, kind)) return false;
    if (kind.HasChildren) ++depth;
  }
  return cursor.ok();
}

bool Dwarf::readScopeDie(Cursor& cursor, const Unit& unit, std::uint64_t code,
                         ScopeDie& die) const {
  if (code >= unit.Abbreviations.size()) return false;
  die.Kind = &unit.Abbreviations[code];
  die.Position.Tag = die.Kind->Tag;
  for (const AttributeSpec& attribute : die.Kind->Attributes) {
    Value value;
    if (!readValue(cursor, unit, attribute, value)) return false;
    readRange(unit, attribute, value, die.Range);
    if (attribute.Name == kAtCallFile) die.Position.CallFile = value.Number;
    if (attribute.Name == kAtCallLine) die.Position.CallLine = value.Number;
    if (attribute.Name == kAtSibling) die.Sibling = unit.Offset + value.Number;
  }
  return true;
}

// Where a walk down the tree of DIEs is.
struct Walk {
  int Depth = 1;          // of the next DIE, the unit's children being at 1
  int FoundDepth = 0;     // of the innermost scope found so far
  int FunctionDepth = 0;  // of the outermost function walked into, while inside it

  // At the end of a list of children; false once the walk is over (past the innermost scope
  // found, no deeper one holds the address).
  bool leave() {
    --Depth;
    if (Depth <= FoundDepth) return false;
    if (Depth <= FunctionDepth) FunctionDepth = 0;
    return Depth > 0;
  }

  void enter(std::uint64_t tag) {
    if (FunctionDepth == 0 && tag == kTagSubprogram) FunctionDepth = Depth;
    ++Depth;
  }
};

// Steps over a DIE's children: to its sibling where it names one, else child by child.
bool Dwarf::skipOver(Cursor& cursor, const Unit& unit, const ScopeDie& die) const {
  if (die.Sibling && *die.Sibling > die.Position.Offset && *die.Sibling <= unit.End) {
    cursor = Cursor(image_.Info.first(unit.End), *die.Sibling);
    return true;
  }
  return skipChildren(cursor, unit);
}

// Walks the unit's DIEs down to the innermost function or inlined call that holds the address;
// `chain` gets those scopes, outermost first.
bool Dwarf::findScopes(Unit& unit, std::uint64_t address, std::vector<Scope>& chain) {
  Cursor cursor(image_.Info.first(unit.End), unit.DiesBegin);
  const std::uint64_t unit_code = cursor.uleb();  // the unit's own DIE; the tree is below it
  if (unit_code == 0 || unit_code >= unit.Abbreviations.size() ||
      !skipAttributes(cursor, unit, unit.Abbreviations[unit_code])) {
    return false;
  }
  Walk walk;
  while (cursor.ok() && !cursor.atEnd()) {
    const std::uint64_t offset = cursor.at();
    const std::uint64_t code = cursor.uleb();
    if (code == 0) {
      if (!walk.leave()) break;
      continue;
    }
    ScopeDie die;
    die.Position.Offset = offset;
    if (!readScopeDie(cursor, unit, code, die)) return false;
    const bool here = die.Range.hasCode() && holds(unit, die.Range, address);
    const bool found = here && isFunction(die.Kind->Tag);
    if (found) {
      chain.push_back(die.Position);
      walk.FoundDepth = walk.Depth;
    }
    if (!die.Kind->HasChildren) {
      if (found) break;
      continue;
    }
    if (walkInto(die.Kind->Tag, here, walk.FoundDepth > 0, unit.HasClasses,
                 walk.FunctionDepth > 0)) {
      walk.enter(die.Kind->Tag);
    } else if (!skipOver(cursor, unit, die)) {
      return false;
    }
  }
  return !chain.empty();
}

void Dwarf::addNames(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                     Naming& result) const {
  if (attribute.Name == kAtName && result.Name.empty()) result.Name = textOf(unit, value);
  if ((attribute.Name == kAtLinkageName || attribute.Name == kAtMipsLinkageName) &&
      result.Linkage.empty()) {
    result.Linkage = textOf(unit, value);
  }
  if (attribute.Name == kAtArtificial && value.Number != 0) result.Artificial = true;
}

// The names of a function DIE, following its abstract origin or DW_AT_specification where it has no
// linkage name of its own.
Dwarf::Naming Dwarf::naming(Unit* unit, std::uint64_t die_offset) {
  Naming result;
  for (int hop = 0; hop < 4 && unit != nullptr; ++hop) {
    Cursor cursor(image_.Info.first(unit->End), die_offset);
    const std::uint64_t code = cursor.uleb();
    if (code == 0 || code >= unit->Abbreviations.size()) break;
    std::optional<Value> next;
    for (const AttributeSpec& attribute : unit->Abbreviations[code].Attributes) {
      Value value;
      if (!readValue(cursor, *unit, attribute, value)) return result;
      addNames(*unit, attribute, value, result);
      if (attribute.Name == kAtAbstractOrigin || attribute.Name == kAtSpecification) next = value;
    }
    if (!result.Linkage.empty() || !next) break;
    // A reference within the unit, or (DW_FORM_ref_addr) anywhere in .debug_info.
    die_offset = next->Form == kFormRefAddr ? next->Number : unit->Offset + next->Number;
    if (die_offset < unit->Offset || die_offset >= unit->End) unit = unitAt(die_offset);
  }
  return result;
}

// ---- line programs ---------------------------------------------------------------------------

// Version 5: directories, then files, each a list of entries in a format the header gives.
bool Dwarf::readEntryLists(const Unit& unit, Cursor& cursor, LineHeader& header) const {
  for (int list = 0; list < 2; ++list) {
    std::vector<AttributeSpec> format(cursor.u8());
    for (AttributeSpec& field : format) {
      field.Name = cursor.uleb();
      field.Form = cursor.uleb();
    }
    const std::uint64_t count = cursor.uleb();
    for (std::uint64_t i = 0; i < count && cursor.ok(); ++i) {
      std::string_view path;
      std::uint64_t directory = 0;
      for (const AttributeSpec& field : format) {
        Value value;
        if (!readValue(cursor, unit, field, value)) return false;
        if (field.Name == 1) path = textOf(unit, value);  // DW_LNCT_path
        if (field.Name == 2) directory = value.Number;    // DW_LNCT_directory_index
      }
      if (list == 0) {
        header.Directories.push_back(path);
      } else {
        header.Files.emplace_back(path, directory);
      }
    }
  }
  return cursor.ok();
}

// Before version 5: the unit's directory is number 0 and the list holds the others; files are
// numbered from 1.
bool Dwarf::readOldFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) {
  header.Directories.emplace_back(unit.CompDir);
  for (std::string_view directory = cursor.cstr(); cursor.ok() && !directory.empty();
       directory = cursor.cstr()) {
    header.Directories.push_back(directory);
  }
  header.Files.emplace_back(std::string_view(), 0);
  for (std::string_view name = cursor.cstr(); cursor.ok() && !name.empty(); name = cursor.cstr()) {
    const std::uint64_t directory = cursor.uleb();
    cursor.uleb();  // modification time
    cursor.uleb();  // length
    header.Files.emplace_back(name, directory);
  }
  return cursor.ok();
}

bool Dwarf::readFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) const {
  return header.Version >= 5 ? readEntryLists(unit, cursor, header)
                             : readOldFileTable(unit, cursor, header);
}

bool Dwarf::readLineHeader(const Unit& unit, LineHeader& header) const {
  if (!unit.StmtList) return false;
  Cursor cursor(image_.Line, *unit.StmtList);
  bool is64 = false;
  const std::uint64_t length = cursor.initialLength(is64);
  header.End = cursor.at() + length;
  header.Version = static_cast<unsigned>(cursor.fixed(2));
  if (!cursor.ok() || header.End > image_.Line.size() || header.Version < 2 || header.Version > 5) {
    return false;
  }
  if (header.Version >= 5) cursor.skip(2);  // address size, segment selector size
  const std::uint64_t header_length = cursor.fixed(is64 ? 8 : 4);
  header.Program = cursor.at() + header_length;
  header.MinLength = cursor.u8();
  const unsigned max_ops = header.Version >= 4 ? cursor.u8() : 1;
  cursor.u8();                        // default_is_stmt
  const int line_base = cursor.u8();  // a signed byte
  header.LineBase = line_base >= 128 ? line_base - 256 : line_base;
  header.LineRange = cursor.u8();
  header.OpcodeBase = cursor.u8();
  header.OpcodeLengths.resize(header.OpcodeBase > 0 ? header.OpcodeBase - 1 : 0);
  for (std::uint8_t& n : header.OpcodeLengths) n = cursor.u8();
  return cursor.ok() && header.LineRange != 0 && max_ops != 0 &&
         readFileTable(unit, cursor, header);
}

std::string Dwarf::filePath(const Unit& unit, const LineHeader& header, std::uint64_t index) {
  if (index >= header.Files.size()) return {};
  const auto& [name, directory_index] = header.Files[index];
  if (name.empty()) return {};
  std::string path;
  if (!name.starts_with('/')) {
    const std::string_view directory =
        directory_index < header.Directories.size() ? header.Directories[directory_index] : "";
    if (!directory.starts_with('/') && !unit.CompDir.empty()) {
      path.append(unit.CompDir);
      path.push_back('/');
    }
    if (!directory.empty()) {
      path.append(directory);
      path.push_back('/');
    }
  }
  path.append(name);
  return path;
}

// The state machine of a line program, row by row (DWARF 5, 6.2.2), for one address: the row
// that holds it is the last one at or before it in its sequence.
class LineMachine {
 public:
  LineMachine(const LineHeader& header, unsigned address_size, std::uint64_t address)
      : header_(header), address_size_(address_size), address_(address) {}

  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::int64_t>> match() const {
    return match_;
  }

  // Runs one instruction; false when it cannot be read.
  bool step(Cursor& ops) {
    const std::uint8_t opcode = ops.u8();
    if (opcode >= header_.OpcodeBase) {  // a special opcode: advance both, then a row
      const unsigned adjusted = opcode - header_.OpcodeBase;
      advance(adjusted / header_.LineRange);
      row_.Line += header_.LineBase + static_cast<int>(adjusted % header_.LineRange);
      emit(false);
      return true;
    }
    switch (opcode) {
      case 0:
        return extended(ops);
      case 1:
        emit(false);
        break;  // DW_LNS_copy
      case 2:
        advance(ops.uleb());
        break;
      case 3:
        row_.Line += ops.sleb();
        break;
      case 4:
        row_.File = ops.uleb();
        break;
      case 8:
        advance((255U - header_.OpcodeBase) / header_.LineRange);
        break;  // const_add_pc
      case 9:
        row_.Address += ops.fixed(2);
        break;  // fixed_advance_pc
      default:  // the others change nothing here; their operands are stepped over
        if (opcode - 1U >= header_.OpcodeLengths.size()) return false;
        for (unsigned i = 0; i < header_.OpcodeLengths[opcode - 1U]; ++i) ops.uleb();
        break;
    }
    return ops.ok();
  }

 private:
  struct Row {
    std::uint64_t Address = 0;
    std::uint64_t File = 1;
    std::int64_t Line = 1;
  };

  void advance(std::uint64_t operations) { row_.Address += operations * header_.MinLength; }

  void emit(bool end_sequence) {
    if (has_previous_ && address_ >= previous_.Address && address_ < row_.Address) {
      match_ = {previous_.File, previous_.Line};
    }
    has_previous_ = !end_sequence;
    previous_ = row_;
  }

  bool extended(Cursor& ops) {
    const std::uint64_t size = ops.uleb();
    const std::size_t next = ops.at() + size;
    const std::uint8_t sub = size > 0 ? ops.u8() : 0;
    if (sub == 1) {  // DW_LNE_end_sequence
      emit(true);
      row_ = Row{};
    } else if (sub == 2) {  // DW_LNE_set_address
      row_.Address = ops.fixed(address_size_);
    }
    ops = Cursor(ops.bytes(), next);
    return ops.ok();
  }

  const LineHeader& header_;
  unsigned address_size_;
  std::uint64_t address_;
  Row row_;
  Row previous_;  // the last row of this sequence, while has_previous_
  bool has_previous_ = false;
  std::optional<std::pair<std::uint64_t, std::int64_t>> match_;  // file, line
};

// Runs the unit's line program up to the row that holds the address.
bool Dwarf::lineFor(const Unit& unit, std::uint64_t address, std::string& file, int& line) const {
  LineHeader header;
  if (!readLineHeader(unit, header)) return false;
  LineMachine machine(header, unit.AddressSize, address);
  Cursor ops(image_.Line.first(header.End), header.Program);
  while (!machine.match() && !ops.atEnd() && machine.step(ops)) {
  }
  const auto match = machine.match();
  if (!match) return false;
  file = filePath(unit, header, match->first);
  line = static_cast<int>(match->second);
  return !file.empty();
}

// ---- the symbol table ------------------------------------------------------------------------

std::string_view Dwarf::symbolFor(std::uint64_t address) const {
  const std::size_t count = image_.Symtab.size() / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Sym symbol{};
    std::memcpy(&symbol, image_.Symtab.data() + i * sizeof symbol, sizeof symbol);  // NOLINT
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
    if (address >= symbol.st_value &&
        address - symbol.st_value < std::max<std::uint64_t>(symbol.st_size, 1)) {
      return stringAt(image_.Strtab, symbol.st_name);
    }
  }
  return {};
}

// ---- one address -----------------------------------------------------------------------------

void Dwarf::describe(std::uint64_t address, std::vector<SymbolizedFrame>& out) {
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
    SymbolizedFrame frame;
    frame.File = file;
    frame.Line = line;
    const Naming names = naming(unit, scope.Offset);
    frame.Artificial = names.Artificial;
    // The function that holds the address: the symbol table names it whatever its linkage.
    const std::string_view symbol = i == 0 ? symbolFor(address) : std::string_view();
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

}  // namespace

struct Symbolizer::State {
  bool Tried = false;
  Image File;
  std::optional<Dwarf> Reader;
};

Symbolizer::Symbolizer() : state_(std::make_unique<State>()) {}
Symbolizer::~Symbolizer() = default;

void Symbolizer::describe(std::uintptr_t address, std::vector<SymbolizedFrame>& out) {
  State& state = *state_;
  if (!state.Tried) {
    state.Tried = true;
    if (state.File.open("/proc/self/exe")) state.Reader.emplace(state.File);
  }
  if (state.Reader) state.Reader->describe(address, out);
}

void Symbolizer::release() { state_->File.release(); }

}  // namespace larkspur::log
