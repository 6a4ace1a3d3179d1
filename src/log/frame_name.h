// The short names of stack frames: a function's qualified name without its parameter list, return
// type or template arguments, from the names the symbol table and the debug information give.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::log {

// The qualified name of the function that a demangled name (as __cxa_demangle gives it) or a
// debug-information name denotes: "larkspur::relay::connect(larkspur::log::Logger&, ...)" gives
// "larkspur::relay::connect", "void larkspur::(anonymous namespace)::each<int>(int) [clone
// .isra.0]" gives "larkspur::(anonymous namespace)::each", and a lambda's call operator
// "ns::f(int)::{lambda()#2}::operator()() const" gives "ns::f::{lambda}". ABI tags, clone suffixes
// and cv-qualifiers go too; a name that is not a C++ name ("main") is kept as it is.
std::string shortFunctionName(std::string_view name);

// The qualified name of the function that defines the first lambda named in `name` (in the
// demangler's form "ns::f(int)::{lambda()#1}" or the compiler's "ns::f(int)::<lambda()>"), with
// "::{lambda}" added: "std::_Function_handler<void (), ns::f(int)::{lambda()#1}>::_M_invoke(...)"
// gives "ns::f::{lambda}". Empty when `name` names no lambda.
std::string lambdaNamedIn(std::string_view name);

// Whether a short name (as shortFunctionName gives it) belongs to the standard library's call
// machinery, whose frames a trace leaves out: std::function's handler and call operator,
// std::invoke and its helpers, and std::thread's invoker. The debug information names some of
// them without their namespace ("__invoke_impl"); those count too.
bool isCallMachinery(std::string_view short_name);

}  // namespace larkspur::log
