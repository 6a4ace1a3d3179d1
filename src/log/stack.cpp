#include "log/stack.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <backtrace.h>
#include <cxxabi.h>

namespace larkspur::log {
namespace {

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

backtrace_state* sharedState() {
  // Reads the debug information once, lazily; threaded so that any thread may walk its stack.
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return state;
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
  // Inlined calls come first, each reported with the return address of the real frame that
  // holds them; a frame is inlined when the next one has the same address.
  thread_local std::vector<Frame> frames;
  frames.clear();
  backtrace_full(sharedState(), 0, collectFrame, ignoreError, &frames);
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
