// Names addresses of the executable from its own debug information.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace larkspur::log {

// One frame at an address: a function (or an inlined call) and the source position in it.
struct SymbolizedFrame {
  std::string Name;         // mangled when Linkage, else as the debug information writes it
  bool Linkage = false;     // Name is a linkage (symbol) name
  bool Artificial = false;  // the compiler made the function (a lambda's call operator)
  std::string File;         // the full source path
  int Line = 0;
};

// Reads the executable's debug information as addresses need it, and nothing at construction.
// Not thread-safe: one caller at a time.
class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // Appends the frames at `address` (as linked, before relocation), innermost first: the
  // inlined calls, then the function that holds them. Nothing when nothing is known of it.
  void describe(std::uintptr_t address, std::vector<SymbolizedFrame>& out);

  // Gives back the memory that reading took, but for the little kept for the next address.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larkspur::log
