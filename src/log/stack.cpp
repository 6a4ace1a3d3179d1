#include "log/stack.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <backtrace.h>
#include <cxxabi.h>
#include <link.h>

// libbacktrace reads the debug information of every loaded object the first time it names a
// frame. For the shared libraries that means their separate debug files where installed (glibc's
// are compressed: hundreds of milliseconds and tens of MiB of inflated sections, kept for the
// rest of the run), only to name frames that a trace leaves out anyway. The link redirects its
// calls of dl_iterate_phdr here (--wrap, see CMakeLists.txt): while this thread is naming frames,
// only the executable is listed; every other caller, and every other time, sees the real list.
namespace {
using PhdrCallback = int (*)(dl_phdr_info*, std::size_t, void*);
thread_local bool executable_only = false;
}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): names the linker fixes
extern "C" int __real_dl_iterate_phdr(PhdrCallback callback, void* data);

extern "C" int __wrap_dl_iterate_phdr(PhdrCallback callback, void* data) {
  if (!executable_only) return __real_dl_iterate_phdr(callback, data);
  struct Inner {
    PhdrCallback Callback;
    void* Data;
  } inner{callback, data};
  return __real_dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* p) {
        // The executable is the object without a name; the rest are shared libraries.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
        const auto* in = static_cast<Inner*>(p);
        return in->Callback(info, size, in->Data);
      },
      &inner);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace larkspur::log {
namespace {

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// Marks the calling thread as naming frames for as long as it lives.
class ExecutableOnly {
 public:
  ExecutableOnly() { executable_only = true; }
  ~ExecutableOnly() { executable_only = false; }
  ExecutableOnly(const ExecutableOnly&) = delete;
  ExecutableOnly& operator=(const ExecutableOnly&) = delete;
};

backtrace_state* sharedState() {
  // Reads the debug information lazily, at the first frame named. Naming runs under naming_lock
  // alone, so the state is not the threaded kind: its own lock-free bookkeeping is then unused,
  // and a ThreadSanitizer build, which cannot see into it, sees our mutex instead.
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/0, ignoreError, nullptr);
  return state;
}

std::mutex naming_lock;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// __cxa_demangle reuses (and grows with realloc) a buffer handed to it: one per thread, kept.
struct DemangleBuffer {
  char* Data = nullptr;
  std::size_t Size = 0;
  DemangleBuffer() = default;
  DemangleBuffer(const DemangleBuffer&) = delete;
  DemangleBuffer& operator=(const DemangleBuffer&) = delete;
  ~DemangleBuffer() { std::free(Data); }  // NOLINT(cppcoreguidelines-no-malloc)
};

std::string_view demangle(const char* name) {
  thread_local DemangleBuffer buffer;
  int status = 0;
  // The analyser takes the buffer for freed after a failed call; __cxa_demangle keeps it then.
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
  char* result = abi::__cxa_demangle(name, buffer.Data, &buffer.Size, &status);
  if (status != 0 || result == nullptr) return name;  // not a C++ name: "main"
  buffer.Data = result;
  return result;
}

struct Frame {
  std::uintptr_t Pc;
  const char* Function;  // from the debug information; owned by the shared state
  const char* File;
  int Line;
};

int collectPc(void* data, std::uintptr_t pc) {
  static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
  return 0;
}

int collectFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  if (function != nullptr && file != nullptr) {
    static_cast<std::vector<Frame>*>(data)->push_back(Frame{pc, function, file, line});
  }
  return 0;
}

void takeSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                std::uintptr_t /*size*/) {
  if (symbol != nullptr) *static_cast<const char**>(data) = symbol;
}

// The debug information names a function by its linkage name when it has one, and otherwise
// (a member of a class in an anonymous namespace, for one) by its bare name. The symbol table
// always holds the qualified name of the function a return address lies in, so it names every
// frame that is not an inlined call.
std::string_view frameName(const Frame& frame, bool inlined) {
  const char* symbol = nullptr;
  if (!inlined) backtrace_syminfo(sharedState(), frame.Pc, takeSymbol, ignoreError, &symbol);
  return demangle(symbol != nullptr ? symbol : frame.Function);
}

}  // namespace

void appendStackTrace(std::string& out) {
  // The return addresses are taken outside ExecutableOnly: an unwinder linked in statically
  // would need every object's list to walk through the shared libraries. Naming an address then
  // yields its inlined calls first, each with the address of the real frame that holds them; a
  // frame is inlined when the next one has the same address.
  thread_local std::vector<std::uintptr_t> pcs;
  thread_local std::vector<Frame> frames;
  pcs.clear();
  frames.clear();
  backtrace_simple(sharedState(), 0, collectPc, ignoreError, &pcs);
  const std::lock_guard lock(naming_lock);
  const ExecutableOnly naming;
  for (const std::uintptr_t pc : pcs) {
    backtrace_pcinfo(sharedState(), pc, collectFrame, ignoreError, &frames);
  }
  bool in_logger = true;
  bool first = true;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    const bool inlined = i + 1 < frames.size() && frames[i + 1].Pc == frame.Pc;
    const std::string_view name = frameName(frame, inlined);
    if (in_logger && name.starts_with("larkspur::log::")) continue;
    in_logger = false;
    if (!first) out.push_back('\n');
    first = false;
    out.append(name);
    out.append("\n\t");
    out.append(frame.File);
    out.push_back(':');
    std::array<char, 12> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), frame.Line);
    out.append(digits.data(), end);
  }
}

}  // namespace larkspur::log
