#include "log/stack.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cxxabi.h>
#include <link.h>
#include <unwind.h>

#include "debuginfo/symbolizer.h"
#include "log/frame_name.h"

namespace larkspur::log {
namespace {

// The return addresses of the calling thread, innermost first, as the unwinder of the C++ runtime
// finds them (the same that unwinds an exception): no debug information is read for this.
constexpr std::size_t kMaxFrames = 128;
struct Addresses {
  std::array<std::uintptr_t, kMaxFrames> Pc{};
  std::size_t Count = 0;
};

_Unwind_Reason_Code collectPc(_Unwind_Context* context, void* data) {
  auto* addresses = static_cast<Addresses*>(data);
  int before_instruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address points after its call, possibly into the next line: the call is one before.
  if (before_instruction == 0) --pc;
  addresses->Pc.at(addresses->Count++) = pc;
  return addresses->Count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// __cxa_demangle reuses (and grows with realloc) a buffer handed to it: one per thread, kept.
struct DemangleBuffer {
  char* Data = nullptr;
  std::size_t Size = 0;
  DemangleBuffer() = default;
  DemangleBuffer(const DemangleBuffer&) = delete;
  DemangleBuffer& operator=(const DemangleBuffer&) = delete;
  ~DemangleBuffer() { std::free(Data); }  // NOLINT(cppcoreguidelines-no-malloc)
};

std::string_view demangle(const std::string& name) {
  thread_local DemangleBuffer buffer;
  int status = 0;
  // The analyser takes the buffer for freed after a failed call; __cxa_demangle keeps it then.
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
  char* result = abi::__cxa_demangle(name.c_str(), buffer.Data, &buffer.Size, &status);
  if (status != 0 || result == nullptr) return name;  // not a C++ name: "main"
  buffer.Data = result;
  return result;
}

// A frame as the trace prints it.
struct NamedFrame {
  std::string Name;
  std::string File;
  int Line = 0;
  bool SymbolOnly = false;
};

// Where the executable is loaded: its load bias and the extent of its segments. Frames outside
// it (in the C library, a callback's caller in a shared library) are left out of traces.
struct Executable {
  std::uintptr_t Bias = 0;
  std::uintptr_t Begin = UINTPTR_MAX;
  std::uintptr_t End = 0;
};

Executable findExecutable() {
  Executable exe;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        // The first object listed is the executable.
        auto* e = static_cast<Executable*>(data);
        e->Bias = info->dlpi_addr;
        const std::span<const ElfW(Phdr)> headers(info->dlpi_phdr, info->dlpi_phnum);
        for (const ElfW(Phdr) & ph : headers) {
          if (ph.p_type != PT_LOAD) continue;
          e->Begin = std::min<std::uintptr_t>(e->Begin, info->dlpi_addr + ph.p_vaddr);
          e->End = std::max<std::uintptr_t>(e->End, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 1;
      },
      &exe);
  return exe;
}

// An inlined Liveness::Bound call, as the release build's reduced information names it: an
// unqualified "operator()" (with its template arguments) in that header.
bool isBoundCall(const debuginfo::Frame& f, std::string_view file) {
  return !f.Linkage && file.ends_with("/loop/liveness.h") &&
         shortFunctionName(f.Name) == "operator()";
}

// The frames of one address with their short names: a lambda that the debug information knows
// only as "operator()" (one inlined, in the release build's reduced information) is named after
// the function that an outer frame's name shows it in (past the bound call that wraps it, up to
// the first frame named by its linkage name), or else after its caller.
std::vector<NamedFrame> nameFrames(std::vector<debuginfo::Frame>& raw) {
  std::vector<NamedFrame> named(raw.size());
  for (std::size_t i = raw.size(); i-- > 0;) {
    debuginfo::Frame& f = raw[i];
    named[i].File = std::move(f.File);
    named[i].Line = f.Line;
    named[i].SymbolOnly = f.SymbolOnly;
    if (f.Linkage) f.Name = std::string(demangle(f.Name));
    if (isBoundCall(f, named[i].File)) {
      named[i].Name = "larkspur::loop::Liveness::Bound::operator()";
      continue;
    }
    if (f.Linkage || !f.Artificial || f.Name != "operator()" || i + 1 == raw.size()) {
      named[i].Name = shortFunctionName(f.Name);
      continue;
    }
    for (std::size_t outer = i + 1; outer < raw.size() && named[i].Name.empty(); ++outer) {
      named[i].Name = lambdaNamedIn(raw[outer].Name);
      if (raw[outer].Linkage) break;
    }
    if (named[i].Name.empty()) named[i].Name = named[i + 1].Name + "::{lambda}";
  }
  return named;
}

// The debug root holds the separate debug files (.build-id/, the folders' mirrors); tests and
// benchmarks put a detached debug file under a root of their own with LARKSPUR_DEBUG_ROOT.
debuginfo::SearchPaths searchPaths() {
  debuginfo::SearchPaths paths;
  // Read once, at the first trace, under the naming lock; nothing in this program sets it.
  if (const char* root = std::getenv("LARKSPUR_DEBUG_ROOT")) {  // NOLINT(concurrency-mt-unsafe)
    paths.DebugRoot = root;
  }
  return paths;
}

// What the debug information says of each address, kept for the next trace that passes there.
class Namer {
 public:
  // The frames at pc, innermost first: its inlined calls, then the function that holds them.
  // Empty for an address outside the executable or without debug information.
  const std::vector<NamedFrame>& frames(std::uintptr_t pc) {
    auto [it, added] = cache_.try_emplace(pc);
    if (added && pc >= exe_.Begin && pc < exe_.End) {
      std::vector<debuginfo::Frame> raw;
      symbolizer_.describe(pc - exe_.Bias, raw);
      it->second = nameFrames(raw);
      read_ = true;
    }
    return it->second;
  }

  // After a trace that read the debug information.
  void release() {
    if (read_) symbolizer_.release();
    read_ = false;
  }

 private:
  Executable exe_ = findExecutable();
  debuginfo::Symbolizer symbolizer_{searchPaths()};
  bool read_ = false;
  std::unordered_map<std::uintptr_t, std::vector<NamedFrame>> cache_;
};

// Made at the first trace, not before: a process that writes none reads nothing for them.
Namer& namer() {
  static Namer instance;
  return instance;
}

// One symbolizer serves every thread, one trace at a time.
std::mutex naming_lock;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A frame named by a symbol table alone keeps the two lines of every frame, its position
// unknown: "?:0".
void appendFrame(std::string& out, const NamedFrame& frame) {
  out.append(frame.Name);
  out.append("\n\t");
  out.append(frame.SymbolOnly ? "?" : frame.File);
  out.push_back(':');
  std::array<char, 12> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), frame.Line);
  out.append(digits.data(), end);
}

}  // namespace

void appendStackTrace(std::string& out) {
  thread_local Addresses addresses;
  addresses.Count = 0;
  _Unwind_Backtrace(collectPc, &addresses);
  const std::lock_guard lock(naming_lock);
  bool in_logger = true;
  bool first = true;
  for (std::size_t i = 0; i < addresses.Count; ++i) {
    for (const NamedFrame& frame : namer().frames(addresses.Pc.at(i))) {
      // A frame nothing names, or that the debug information names without its position, is left
      // out; so is the C runtime's entry point, which only its symbol names.
      if (frame.Name.empty() || (frame.SymbolOnly ? frame.Name == "_start" : frame.File.empty())) {
        continue;
      }
      if (in_logger && frame.Name.starts_with("larkspur::log::")) continue;
      in_logger = false;
      if (isCallMachinery(frame.Name)) continue;
      if (!first) out.push_back('\n');
      first = false;
      appendFrame(out, frame);
    }
  }
  namer().release();
}

}  // namespace larkspur::log
