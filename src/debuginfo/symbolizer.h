// Names addresses of an executable from its debug information: its own DWARF, else that of a
// separate debug file (by build id or .gnu_debuglink); its symbol tables name what no DWARF
// describes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace larkspur::debuginfo {

// One frame at an address: a function (or an inlined call) and the source position in it.
struct Frame {
  std::string Name;         // mangled when Linkage, else as the debug information writes it
  bool Linkage = false;     // Name is a linkage (symbol) name
  bool Artificial = false;  // the compiler made the function (a lambda's call operator)
  std::string File;         // the full source path; empty when unknown
  int Line = 0;
  bool SymbolOnly = false;  // named by a symbol table alone: no file or line is known
};

// Where a file's separate debug information is looked for.
struct SearchPaths {
  std::string Executable = "/proc/self/exe";  // the file whose addresses are named
  std::string DebugRoot = "/usr/lib/debug";   // holds .build-id/ and the folders' mirrors
};

// Reads the debug information as addresses need it, and nothing at construction. A file it
// cannot make sense of names nothing, or names functions by their symbols alone.
// Not thread-safe: one caller at a time.
class Symbolizer {
 public:
  // The file at paths.Executable, and the separate debug file found for it.
  explicit Symbolizer(SearchPaths paths = {});
  // An ELF file already in memory (kept by the caller while this lives); no other file is read.
  explicit Symbolizer(std::span<const std::uint8_t> image);
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // Appends the frames at `address` (as linked, before relocation), innermost first: the
  // inlined calls, then the function that holds them. Nothing when nothing is known of it.
  void describe(std::uint64_t address, std::vector<Frame>& out);

  // Gives back the memory that reading took, but for the little kept for the next address.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larkspur::debuginfo
