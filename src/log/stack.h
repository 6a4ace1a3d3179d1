// Stack traces of the calling thread, named from the binary's debug information.
#pragma once

#include <string>

namespace larkspur::log {

// Appends the calling thread's frames, outermost last, as "function\n\tfile:line" joined by "\n"
// (no final line break). Frames of the logger itself (namespace larkspur::log) at the top are
// left out, so the trace starts at the logging statement; frames without a function name or
// source position (system libraries without debug information) are left out too.
void appendStackTrace(std::string& out);

}  // namespace larkspur::log
