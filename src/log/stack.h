// Stack traces of the calling thread, named from the executable's debug information.
#pragma once

#include <string>

namespace larkspur::log {

// Appends the calling thread's frames, outermost last, as "function\n\tfile:line" joined by "\n"
// (no final line break). A function is named by its qualified name alone ("larkspur::relay::
// reconnectLoop", "larkspur::(anonymous namespace)::run", "main"; a lambda as
// "larkspur::relay::runSubscription::{lambda}"); inlined calls are frames of their own. Frames of
// the logger itself (namespace larkspur::log) at the top are left out, so the trace starts at the
// logging statement, and so are those of std::function's and std::invoke's plumbing. Only the
// executable's own frames are named: frames in shared libraries (the C library's start-up code, a
// qsort calling back) are left out, and so are frames without a function name or source position.
// Where the executable has no debug information, neither in itself nor in a separate debug file,
// its symbol table names the functions (no inlined calls then) and each position reads "?:0".
//
// Nothing is read before the first trace. A trace reads only the debug information of the
// addresses that no earlier trace passed through, and keeps what it made of them; any thread may
// call this, one naming at a time.
void appendStackTrace(std::string& out);

}  // namespace larkspur::log
