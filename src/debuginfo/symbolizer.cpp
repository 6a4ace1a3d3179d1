// Which file's information names the addresses, decided at the first address: the executable's
// own DWARF; else that of its separate debug file, found by build id, then by .gnu_debuglink
// (whose CRC is checked, which reads the whole file); else, names without positions, from its
// .symtab, its MiniDebugInfo's .symtab and its .dynsym, the first that knows the address.
#include "debuginfo/symbolizer.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>

#include "debuginfo/compressed_sections.h"
#include "debuginfo/debug_file_search.h"
#include "debuginfo/dwarf_reader.h"
#include "debuginfo/elf_sections.h"
#include "debuginfo/mapped_file.h"
#include "debuginfo/mini_debug_info.h"
#include "debuginfo/symbol_table.h"

namespace larkspur::debuginfo {
namespace {

// A MiniDebugInfo file holds symbols only: a few hundred KiB for a large program.
constexpr std::size_t kMaxMiniDebugInfo = 16U << 20U;

struct SymbolTable {
  Bytes Symbols;
  Bytes Strings;
};

}  // namespace

struct Symbolizer::State {
  std::optional<SearchPaths> Paths;  // none when reading a buffer
  Bytes Given;
  bool Tried = false;
  MappedFile Executable;
  MappedFile DebugFile;
  ElfSections Sections;                            // the executable's
  ElfSections DebugSections;                       // the debug file's
  std::deque<std::vector<std::uint8_t>> Inflated;  // compressed DWARF sections, inflated
  std::vector<std::uint8_t> MiniImage;
  ElfSections MiniSections;
  std::optional<DwarfReader> Reader;
  // Where symbols are looked up, in order, for what the DWARF does not describe; found at the
  // first such address (MiniDebugInfo is inflated only then).
  std::vector<SymbolTable> Tables;
  bool TablesFound = false;

  void load();
  bool findDebugFile();
  bool tryDebugFile(const std::string& path, Bytes build_id, const std::optional<DebugLink>& link);
  void findSymbolTables();
};

void Symbolizer::State::load() {
  Bytes image = Given;
  if (Paths) {
    if (!Executable.open(Paths->Executable.c_str())) return;
    image = Executable.bytes();
  }
  std::optional<ElfSections> sections = readElfSections(image);
  if (!sections) return;
  Sections = *sections;
  if (Sections.hasDwarf()) {
    inflateSections(Sections, Inflated);
    Reader.emplace(Sections);
  } else if (Paths && findDebugFile()) {
    inflateSections(DebugSections, Inflated);
    Reader.emplace(DebugSections);
  }
}

bool Symbolizer::State::findDebugFile() {
  const Bytes build_id = buildIdOf(Sections.BuildId);
  if (const std::string path = buildIdPath(Paths->DebugRoot, build_id);
      !path.empty() && tryDebugFile(path, build_id, std::nullopt)) {
    return true;
  }
  const std::optional<DebugLink> link = readDebugLink(Sections.DebugLink);
  if (!link) return false;
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::canonical(Paths->Executable, error);
  if (error) return false;
  const std::vector<std::string> paths =
      debugLinkPaths(executable.string(), Paths->DebugRoot, link->Name);
  return std::ranges::any_of(paths, [&](const std::string& path) {
    return path != executable.string() && tryDebugFile(path, {}, link);
  });
}

// A debug file counts when its build id is the executable's (by build id) or its CRC is the one
// the link gives (by name), and it holds DWARF.
bool Symbolizer::State::tryDebugFile(const std::string& path, Bytes build_id,
                                     const std::optional<DebugLink>& link) {
  MappedFile candidate;
  if (!candidate.open(path.c_str())) return false;
  const std::optional<ElfSections> sections = readElfSections(candidate.bytes());
  if (!sections || !sections->hasDwarf()) return false;
  if (link) {
    const bool same = debugLinkCrc(candidate.bytes()) == link->Crc;
    candidate.release();  // the CRC read the whole file
    if (!same) return false;
  } else {
    const Bytes id = buildIdOf(sections->BuildId);
    if (!std::equal(id.begin(), id.end(), build_id.begin(), build_id.end())) return false;
  }
  DebugFile = std::move(candidate);
  DebugSections = *sections;
  return true;
}

// Each table is asked in turn: a .symtab that a strip left short still gives way to the others.
// A separate debug file's comes first: it is the one a strip left whole.
void Symbolizer::State::findSymbolTables() {
  TablesFound = true;
  if (!DebugSections.Symtab.empty()) Tables.push_back({DebugSections.Symtab, DebugSections.Strtab});
  if (!Sections.Symtab.empty()) Tables.push_back({Sections.Symtab, Sections.Strtab});
  if (!Sections.GnuDebugData.empty()) {
    MiniImage = decompressXz(Sections.GnuDebugData, kMaxMiniDebugInfo);
    if (std::optional<ElfSections> mini = readElfSections(MiniImage)) {
      MiniSections = *mini;
      Tables.push_back({MiniSections.Symtab, MiniSections.Strtab});
    }
  }
  // The exported functions, which MiniDebugInfo leaves to .dynsym.
  if (!Sections.Dynsym.empty()) Tables.push_back({Sections.Dynsym, Sections.Dynstr});
}

Symbolizer::Symbolizer(SearchPaths paths) : state_(std::make_unique<State>()) {
  state_->Paths = std::move(paths);
}

Symbolizer::Symbolizer(std::span<const std::uint8_t> image) : state_(std::make_unique<State>()) {
  state_->Given = image;
}

Symbolizer::~Symbolizer() = default;

void Symbolizer::describe(std::uint64_t address, std::vector<Frame>& out) {
  State& state = *state_;
  if (!state.Tried) {
    state.Tried = true;
    state.load();
  }
  if (state.Reader) {
    const std::size_t before = out.size();
    state.Reader->describe(address, out);
    if (out.size() != before) return;
  }
  if (!state.TablesFound) state.findSymbolTables();
  for (const SymbolTable& table : state.Tables) {
    const std::string_view name = functionSymbolAt(table.Symbols, table.Strings, address);
    if (name.empty()) continue;
    Frame frame;
    frame.Name = name;
    frame.Linkage = true;
    frame.SymbolOnly = true;
    out.push_back(std::move(frame));
    return;
  }
}

void Symbolizer::release() {
  state_->Executable.release();
  state_->DebugFile.release();
}

}  // namespace larkspur::debuginfo
