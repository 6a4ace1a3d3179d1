#include "log/frame_name.h"

#include <algorithm>
#include <array>
#include <vector>

namespace larkspur::log {
namespace {

// The text is read at "depth 0": outside every pair of (), <>, [] and {}. The names of operators
// (operator<, operator(), operator->) hold such characters unpaired, so they are stepped over.

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '~';
}

bool isOpening(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool isClosing(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

bool startsWithAt(std::string_view text, std::size_t at, std::string_view word) {
  return text.substr(at).starts_with(word);
}

// The length of an operator's name ("operator<<", "operator()", "operator new[]", a conversion
// "operator std::string_view") when the word "operator" starts at `at`; 0 otherwise.
std::size_t operatorLength(std::string_view text, std::size_t at) {
  constexpr std::string_view kWord = "operator";
  if (!startsWithAt(text, at, kWord)) return 0;
  if (at > 0 && isIdentifierChar(text[at - 1])) return 0;
  std::size_t end = at + kWord.size();
  if (end < text.size() && isIdentifierChar(text[end])) return 0;
  if (startsWithAt(text, end, "()") || startsWithAt(text, end, "[]")) return end + 2 - at;
  if (startsWithAt(text, end, " ")) {
    // A named operator or a conversion: its type, up to the parameters.
    int depth = 0;
    for (; end < text.size() && !(depth == 0 && text[end] == '('); ++end) {
      if (isOpening(text[end])) ++depth;
      if (isClosing(text[end])) depth = std::max(depth - 1, 0);
    }
    return end - at;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  while (end < text.size() && end < at + kWord.size() + 3 &&
         kSymbols.find(text[end]) != std::string_view::npos) {
    ++end;
  }
  return end - at;
}

// The text split at each "::" of depth 0.
std::vector<std::string_view> scopes(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t op = operatorLength(text, i); op > 0) {
      i += op;
      continue;
    }
    const char c = text[i];
    if (isOpening(c)) {
      ++depth;
    } else if (isClosing(c)) {
      depth = std::max(depth - 1, 0);
    } else if (depth == 0 && startsWithAt(text, i, "::")) {
      parts.push_back(text.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Where the return type ends in a scope's text: the position after a space of depth 0 that comes
// before the scope's first parenthesis of depth 0 ("std::vector<int> f(int)" splits into "std",
// "vector<int> f(int)"; the second has its name at 12). 0 when there is none.
std::size_t afterReturnType(std::string_view scope) {
  int depth = 0;
  std::size_t after = 0;
  for (std::size_t i = 0; i < scope.size();) {
    if (const std::size_t op = operatorLength(scope, i); op > 0) return after;
    const char c = scope[i];
    if (depth == 0 && c == '(') return after;
    if (isOpening(c)) {
      ++depth;
    } else if (isClosing(c)) {
      depth = std::max(depth - 1, 0);
    } else if (depth == 0 && c == ' ') {
      after = i + 1;
    }
    ++i;
  }
  return after;
}

// A scope's name without what follows it: template arguments, ABI tags, parameters, qualifiers.
std::string shortScope(std::string_view scope) {
  scope = trim(scope);
  if (scope == "(anonymous namespace)") return std::string(scope);
  if (scope.starts_with("{lambda(") || scope.starts_with("<lambda(")) return "{lambda}";
  if (scope.starts_with('{')) {
    // "{unnamed type#1}", "{default arg#2}": the number goes.
    const std::size_t hash = scope.rfind('#');
    return std::string(scope.substr(0, hash == std::string_view::npos ? scope.size() - 1 : hash)) +
           "}";
  }
  if (const std::size_t op = operatorLength(scope, 0); op > 0) {
    return std::string(trim(scope.substr(0, op)));
  }
  std::size_t end = 0;
  while (end < scope.size() && isIdentifierChar(scope[end])) ++end;
  return std::string(scope.substr(0, end));
}

// Clone suffixes that the compiler adds to a function's symbol: "f(int) [clone .isra.0]".
std::string_view withoutCloneSuffixes(std::string_view name) {
  while (name.ends_with(']')) {
    const std::size_t at = name.rfind(" [clone ");
    if (at == std::string_view::npos) break;
    name = name.substr(0, at);
  }
  return name;
}

}  // namespace

std::string shortFunctionName(std::string_view name) {
  name = withoutCloneSuffixes(trim(name));
  std::vector<std::string_view> parts = scopes(name);
  // A return type (printed before the name of a function template) may hold "::" itself: the
  // scope whose text has the space that ends it starts the name.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (const std::size_t after = afterReturnType(parts[i]); after > 0) {
      parts[i].remove_prefix(after);
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  std::string out;
  bool after_lambda = false;
  for (const std::string_view part : parts) {
    std::string scope = shortScope(part);
    // A lambda's call operator is named by the lambda alone.
    if (after_lambda && scope == "operator()") continue;
    after_lambda = scope == "{lambda}";
    if (!out.empty()) out += "::";
    out += scope;
  }
  return out.empty() ? std::string(name) : out;
}

namespace {

// Back from a lambda's "::" over the function that defines it (its qualifiers, parameters, name
// and scopes) to the text around it: the start, or a delimiter of depth 0.
std::size_t closureStart(std::string_view name, std::size_t at) {
  std::size_t start = at;
  int depth = 0;
  for (; start > 0; --start) {
    const char c = name[start - 1];
    if (isClosing(c)) {
      ++depth;
    } else if (isOpening(c)) {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && c == ',') {
      break;
    } else if (depth == 0 && c == ' ') {
      // The qualifiers after a member function's parameters belong to it: "f() const::{lambda".
      const std::string_view after = name.substr(start);
      if (!after.starts_with("const") && !after.starts_with("volatile") &&
          !after.starts_with('&')) {
        break;
      }
    }
  }
  return start;
}

// Whether the closure type's text ends at `at` (depth 0 there): at a delimiter, or a space that
// no qualifier follows.
bool endsClosure(std::string_view name, std::size_t at) {
  const char c = name[at];
  if (c == ',' || c == '&' || c == '*') return true;
  return c == ' ' && !startsWithAt(name, at, " const") && !startsWithAt(name, at, " volatile");
}

// Forward from the start over the whole closure type: a lambda defined inside a lambda is named
// after both ("f()::{lambda()#1}::operator()() const::{lambda()#1}").
std::size_t closureEnd(std::string_view name, std::size_t start) {
  int depth = 0;
  std::size_t end = start;
  for (; end < name.size(); ++end) {
    const char c = name[end];
    if (isOpening(c)) {
      ++depth;
    } else if (isClosing(c)) {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && endsClosure(name, end)) {
      break;
    }
  }
  return end;
}

}  // namespace

std::string lambdaNamedIn(std::string_view name) {
  const std::size_t demangler_form = name.find("::{lambda(");
  const std::size_t compiler_form = name.find("::<lambda(");
  const std::size_t at = std::min(demangler_form, compiler_form);
  if (at == std::string_view::npos) return {};
  const std::size_t start = closureStart(name, at);
  const std::size_t end = closureEnd(name, start);
  std::string owner = shortFunctionName(name.substr(start, end - start));
  if (!owner.ends_with("{lambda}")) owner += "::{lambda}";
  return owner;
}

bool isCallMachinery(std::string_view short_name) {
  constexpr std::array<std::string_view, 18> kMachinery = {
      "std::_Function_handler::_M_invoke",
      "larkspur::loop::Liveness::Bound::operator()",  // work bound to its owner's lifetime
      "std::function::operator()",
      "std::__invoke",
      "std::__invoke_impl",
      "std::__invoke_r",
      "std::invoke",
      "std::invoke_r",
      "std::_Bind::__call",
      "std::_Bind::operator()",
      "std::thread::_Invoker::_M_invoke",
      "std::thread::_Invoker::operator()",
      "std::thread::_State_impl::_M_run",
      // Without their namespace, as the reduced debug information names some instances.
      "__invoke",
      "__invoke_impl",
      "__invoke_r",
      "_M_invoke",
      "_M_run",
  };
  return std::find(kMachinery.begin(), kMachinery.end(), short_name) != kMachinery.end();
}

}  // namespace larkspur::log
