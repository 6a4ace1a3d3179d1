/*
 * Turns an address of the running executable into frames through libdwfl: the first lookup opens
 * /proc/self/exe and later ones reuse that session until the destructor ends it. The line table
 * gives the position of the innermost frame. A walk outward through the enclosing scopes gives the
 * names, and each inlined call hands its call site to the next frame as that frame's position.
 */
#include "log/symbolizer.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <dwarf.h>

namespace larkspur::log {

struct Symbolizer::State {
  Dwfl_Callbacks Callbacks{};
  Dwfl* Handle = nullptr;
  Dwfl_Module* Module = nullptr;
  bool Tried = false;
};

Symbolizer::Symbolizer() : state_(std::make_unique<State>()) {}
Symbolizer::~Symbolizer() {
  if (state_->Handle != nullptr) dwfl_end(state_->Handle);
}

namespace {
// The integrating lookup follows abstract origins and specifications, so an inlined call finds the
// name kept on the function it came from. Null sends describe() on to the plain name.
const char* linkageName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr)
    return dwarf_formstring(&attr);
  return nullptr;
}
bool artificial(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  bool flag = false;
  if (dwarf_attr_integrate(die, DW_AT_artificial, &attr) != nullptr) dwarf_formflag(&attr, &flag);
  return flag;
}
}  // namespace

void Symbolizer::describe(std::uintptr_t address, std::vector<SymbolizedFrame>& out) {
  State& s = *state_;
  if (!s.Tried) {
    // Set before the attempt, so a failure is not retried: Module stays null and later calls add
    // no frames.
    s.Tried = true;
    s.Callbacks.find_elf = dwfl_build_id_find_elf;
    s.Callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    s.Handle = dwfl_begin(&s.Callbacks);
    if (s.Handle == nullptr) return;
    dwfl_report_begin(s.Handle);
    // Base 0 lets addresses as linked be looked up unchanged; -1 makes libdwfl open the path
    // itself.
    s.Module = dwfl_report_elf(s.Handle, "exe", "/proc/self/exe", -1, 0, false);
    dwfl_report_end(s.Handle, nullptr, nullptr);
  }
  if (s.Module == nullptr) return;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(s.Module, address, &bias);
  if (cu == nullptr) return;
  Dwarf_Addr pc = address - bias;
  std::string file;
  int line = 0;
  if (Dwarf_Line* l = dwarf_getsrc_die(cu, pc); l != nullptr) {
    const char* f = dwarf_linesrc(l, nullptr, nullptr);
    if (f != nullptr) file = f;
    dwarf_lineno(l, &line);
  }
  Dwarf_Die* found = nullptr;
  const int nfound = dwarf_getscopes(cu, pc, &found);
  if (nfound <= 0) return;
  // The chain of the innermost scope's parents in the tree: an inlined call's parent is the
  // scope it was inlined into (dwarf_getscopes goes on through the inlined function's own).
  Dwarf_Die innermost = found[0];
  free(found);
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes_die(&innermost, &scopes);
  Dwarf_Files* files = nullptr;
  size_t nfiles = 0;
  dwarf_getsrcfiles(cu, &files, &nfiles);
  for (int i = 0; i < n; ++i) {
    Dwarf_Die* die = &scopes[i];
    const int tag = dwarf_tag(die);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    SymbolizedFrame frame;
    frame.File = file;
    frame.Line = line;
    frame.Artificial = artificial(die);
    // The symbol table is asked only for the function that holds the code: for an inlined call it
    // would give the name of that outer function.
    if (tag == DW_TAG_subprogram) {
      const char* sym = dwfl_module_addrname(s.Module, address);
      if (sym != nullptr) {
        frame.Name = sym;
        frame.Linkage = true;
      }
    }
    if (frame.Name.empty()) {
      if (const char* link = linkageName(die); link != nullptr) {
        frame.Name = link;
        frame.Linkage = true;
      } else if (const char* name = dwarf_diename(die); name != nullptr) {
        frame.Name = name;
      }
    }
    out.push_back(std::move(frame));
    if (tag == DW_TAG_subprogram) break;
    Dwarf_Attribute attr;
    Dwarf_Word value = 0;
    file.clear();
    line = 0;
    if (dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &value) == 0 && files != nullptr) {
      const char* f = dwarf_filesrc(files, value, nullptr, nullptr);
      if (f != nullptr) file = f;
    }
    if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &value) == 0)
      line = static_cast<int>(value);
  }
  free(scopes);
}

}  // namespace larkspur::log
namespace larkspur::log { void Symbolizer::release() {} }
