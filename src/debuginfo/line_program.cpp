// Line programs: the header with its directory and file tables, and the state machine run up to
// the row that holds an address.
#include "debuginfo/dwarf_reader.h"

namespace larkspur::debuginfo {
namespace {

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
      row_.Line += static_cast<std::uint64_t>(header_.LineBase +
                                              static_cast<int>(adjusted % header_.LineRange));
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
        row_.Line += static_cast<std::uint64_t>(ops.sleb());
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
    std::uint64_t Line = 1;  // wraps as the file makes it, like the address
  };

  void advance(std::uint64_t operations) { row_.Address += operations * header_.MinLength; }

  void emit(bool end_sequence) {
    if (has_previous_ && address_ >= previous_.Address && address_ < row_.Address) {
      match_ = {previous_.File, static_cast<std::int64_t>(previous_.Line)};
    }
    has_previous_ = !end_sequence;
    previous_ = row_;
  }

  bool extended(Cursor& ops) {
    const std::uint64_t size = ops.uleb();
    if (size > ops.left()) return false;  // past the program: a size that would wrap around
    const std::size_t next = ops.at() + static_cast<std::size_t>(size);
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

}  // namespace

// One entry of a version 5 directory or file list: its path and directory index. False when it
// cannot be read, or takes no bytes (no fields, or only constant ones): such an entry names
// nothing, and refusing it keeps the count, which the file gives, from making entries beyond
// the bytes there are.
bool DwarfReader::readEntry(const Unit& unit, Cursor& cursor,
                            const std::vector<AttributeSpec>& format, std::string_view& path,
                            std::uint64_t& directory) const {
  const std::size_t entry_at = cursor.at();
  for (const AttributeSpec& field : format) {
    Value value;
    if (!readValue(cursor, unit, field, value)) return false;
    if (field.Name == 1) path = textOf(unit, value);  // DW_LNCT_path
    if (field.Name == 2) directory = value.Number;    // DW_LNCT_directory_index
  }
  return cursor.at() != entry_at;
}

// Version 5: directories, then files, each a list of entries in a format the header gives.
bool DwarfReader::readEntryLists(const Unit& unit, Cursor& cursor, LineHeader& header) const {
  for (int list = 0; list < 2; ++list) {
    std::vector<AttributeSpec> format(cursor.u8());
    for (AttributeSpec& field : format) {
      field.Name = cursor.uleb();
      field.Form = cursor.uleb();
    }
    const std::uint64_t count = cursor.uleb();
    if (count > cursor.left()) return false;  // each entry takes a byte at least
    for (std::uint64_t i = 0; i < count && cursor.ok(); ++i) {
      std::string_view path;
      std::uint64_t directory = 0;
      if (!readEntry(unit, cursor, format, path, directory)) return false;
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
bool DwarfReader::readOldFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) {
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

bool DwarfReader::readFileTable(const Unit& unit, Cursor& cursor, LineHeader& header) const {
  return header.Version >= 5 ? readEntryLists(unit, cursor, header)
                             : readOldFileTable(unit, cursor, header);
}

bool DwarfReader::readLineHeader(const Unit& unit, LineHeader& header) const {
  if (!unit.StmtList) return false;
  Cursor cursor(image_.Line, *unit.StmtList);
  bool is64 = false;
  header.End = cursor.initialLength(is64);
  header.Version = static_cast<unsigned>(cursor.fixed(2));
  if (!cursor.ok() || header.Version < 2 || header.Version > 5) return false;
  if (header.Version >= 5) cursor.skip(2);  // address size, segment selector size
  const std::uint64_t header_length = cursor.fixed(is64 ? 8 : 4);
  if (!fits(cursor.at(), header_length, header.End)) return false;
  header.Program = cursor.at() + static_cast<std::size_t>(header_length);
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

std::string DwarfReader::filePath(const Unit& unit, const LineHeader& header, std::uint64_t index) {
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

// Runs the unit's line program up to the row that holds the address.
bool DwarfReader::lineFor(const Unit& unit, std::uint64_t address, std::string& file,
                          int& line) const {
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

}  // namespace larkspur::debuginfo
