/*
 * Finds the sections of an ELF file by name and hands them out as views into the file's bytes, so
 * those bytes must outlive the results. Headers are copied out and checked against the file's size
 * before their contents are used. A file of the wrong kind, or without a readable section name
 * table, gives nothing at all, while a single bad section is only passed over. Two small parsers
 * then read the build id and the debug link from the bytes of their sections.
 */
#include "debuginfo/elf_sections.h"

#include <array>
#include <cstring>
#include <utility>

#include <elf.h>

namespace larkspur::debuginfo {
namespace {

// The index-th section header, or nothing when the table does not hold it inside the file.
std::optional<Elf64_Shdr> sectionHeader(Bytes file, const Elf64_Ehdr& header, std::uint64_t index) {
  const std::optional<std::uint64_t> at = scaledOffset(header.e_shoff, index, sizeof(Elf64_Shdr));
  if (!at || !fits(*at, sizeof(Elf64_Shdr), file.size())) return std::nullopt;
  // Copied rather than cast in place, as the offset comes from the file and need not be aligned
  // for the struct.
  Elf64_Shdr shdr{};
  std::memcpy(&shdr, file.data() + *at, sizeof shdr);  // NOLINT(*-pointer-arithmetic)
  return shdr;
}

// The section's bytes, or nothing when they lie (partly) outside the file.
std::optional<Bytes> contents(Bytes file, const Elf64_Shdr& shdr) {
  if (!fits(shdr.sh_offset, shdr.sh_size, file.size())) return std::nullopt;
  return file.subspan(shdr.sh_offset, shdr.sh_size);
}

}  // namespace

// The pointers lead to this object's own members, so a result is of use only while the object
// stays where it is.
Bytes* ElfSections::named(std::string_view name) {
  const std::array<std::pair<std::string_view, Bytes*>, 17> sections = {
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
       {".strtab", &Strtab},
       {".dynsym", &Dynsym},
       {".dynstr", &Dynstr},
       {".note.gnu.build-id", &BuildId},
       {".gnu_debuglink", &DebugLink},
       {".gnu_debugdata", &GnuDebugData}}};
  for (const auto& [section_name, target] : sections) {
    if (name == section_name) return target;
  }
  return nullptr;
}

std::optional<ElfSections> readElfSections(Bytes file) {
  Elf64_Ehdr header{};
  if (file.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, file.data(), sizeof header);
  // The entry size must match too, because sectionHeader steps through the table by
  // sizeof(Elf64_Shdr).
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }
  // Section names are offsets into this one section; without it no section could be told from
  // another.
  const std::optional<Elf64_Shdr> names = sectionHeader(file, header, header.e_shstrndx);
  const std::optional<Bytes> name_table = names ? contents(file, *names) : std::nullopt;
  if (!name_table) return std::nullopt;
  ElfSections sections;
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const std::optional<Elf64_Shdr> shdr = sectionHeader(file, header, i);
    // Later headers lie further on still, so none of them could fit either.
    if (!shdr) break;
    // A debug file keeps the headers of the sections it left out, as NOBITS.
    if (shdr->sh_type == SHT_NOBITS) continue;
    const std::optional<Bytes> bytes = contents(file, *shdr);
    if (!bytes) continue;
    const std::string_view name = stringAt(*name_table, shdr->sh_name);
    Bytes* target = sections.named(name);
    if (target == nullptr) continue;
    // A compressed section leaves its view empty, so no reader takes packed bytes for DWARF.
    if ((shdr->sh_flags & SHF_COMPRESSED) == 0) {
      *target = *bytes;
    } else if (name.starts_with(".debug_")) {
      sections.Compressed.emplace_back(name, *bytes);
    }
  }
  return sections;
}

Bytes buildIdOf(Bytes note) {
  // Notes: name size, description size, type, then the name and the description, each padded
  // to 4 bytes.
  Cursor cursor(note);
  while (cursor.ok() && !cursor.atEnd()) {
    const std::uint64_t name_size = cursor.fixed(4);
    const std::uint64_t desc_size = cursor.fixed(4);
    const std::uint64_t type = cursor.fixed(4);
    const std::size_t name_at = cursor.at();
    // Rounds up to a multiple of 4: a size of 4 stays 4, and 5 becomes 8.
    cursor.skip((name_size + 3) & ~std::uint64_t{3});
    const std::size_t desc_at = cursor.at();
    if (!cursor.ok() || !fits(desc_at, desc_size, note.size())) return {};
    // The four bytes compared include the NUL that ends the name.
    if (type == NT_GNU_BUILD_ID && name_size == 4 &&
        std::memcmp(note.data() + name_at, "GNU", 4) == 0) {  // NOLINT(*-pointer-arithmetic)
      return note.subspan(desc_at, desc_size);
    }
    cursor.skip((desc_size + 3) & ~std::uint64_t{3});
  }
  return {};
}

std::optional<DebugLink> readDebugLink(Bytes section) {
  // The file name, NUL-terminated and padded to 4 bytes, then the CRC-32 of the debug file.
  Cursor cursor(section);
  DebugLink link;
  link.Name = cursor.cstr();
  // Padding counts from the section's start: "ls.debug" and its NUL take 9 bytes, so the CRC is at
  // 12.
  cursor = Cursor(section, (cursor.at() + 3) & ~std::size_t{3});
  link.Crc = static_cast<std::uint32_t>(cursor.fixed(4));
  if (!cursor.ok() || link.Name.empty()) return std::nullopt;
  return link;
}

}  // namespace larkspur::debuginfo
