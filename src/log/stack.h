// Stack traces of the calling thread, named from the executable's debug information.
#pragma once

#include <string>

namespace larkspur::log {

// Appends the calling thread's frames, outermost last, as "function\n\tfile:line" joined by "\n"
// (no final line break). Frames of the logger itself (namespace larkspur::log) at the top are
// left out, so the trace starts at the logging statement. Only the executable's own frames are
// named: frames in shared libraries (the C library's start-up code, a qsort calling back) are
// left out, and so are frames without a function name or source position.
void appendStackTrace(std::string& out);

}  // namespace larkspur::log
