// The tree of DIEs: the walk down to the functions and inlined calls that hold an address, and
// their names.
#include "debuginfo/dwarf_constants.h"
#include "debuginfo/dwarf_reader.h"

namespace larkspur::debuginfo {
namespace {

// Whether a walk down to an address goes into a DIE's children: into what holds the address, and
// before the function that holds it is found, into namespaces. Where the debug information
// describes classes (the full kind, not the release build's), a lambda's code is described inside
// its class, inside the function that defines it: then into functions, blocks and the classes
// in functions too. Classes at namespace level hold only declarations, inlined calls only their
// own code.
bool walkInto(std::uint64_t tag, bool here, bool found, bool classes, bool inside_function) {
  if (here) return true;
  if (found || tag == kTagInlinedSubroutine) return false;
  if (!classes) return tag != kTagSubprogram && tag != kTagLexicalBlock;
  return !isClass(tag) || inside_function;
}

// Where a walk down the tree of DIEs is.
struct Walk {
  int Depth = 1;          // of the next DIE, the unit's children being at 1
  int FoundDepth = 0;     // of the innermost scope found so far
  int FunctionDepth = 0;  // of the outermost function walked into, while inside it

  // At the end of a list of children; false once the walk is over (past the innermost scope
  // found, no deeper one holds the address).
  bool leave() {
    --Depth;
    if (Depth <= FoundDepth) return false;
    if (Depth <= FunctionDepth) FunctionDepth = 0;
    return Depth > 0;
  }

  void enter(std::uint64_t tag) {
    if (FunctionDepth == 0 && tag == kTagSubprogram) FunctionDepth = Depth;
    ++Depth;
  }
};

}  // namespace

bool DwarfReader::skipAttributes(Cursor& cursor, const Unit& unit, const Abbreviation& kind) const {
  for (const AttributeSpec& attribute : kind.Attributes) {
    Value ignored;
    if (!readValue(cursor, unit, attribute, ignored)) return false;
  }
  return true;
}

// Steps over the children of the DIE just read, and theirs, to the DIE after it.
bool DwarfReader::skipChildren(Cursor& cursor, const Unit& unit) const {
  for (int depth = 1; depth > 0 && cursor.ok() && !cursor.atEnd();) {
    const std::uint64_t code = cursor.uleb();
    if (code == 0) {
      --depth;
      continue;
    }
    const Abbreviation* kind = unit.kind(code);
    if (kind == nullptr || !skipAttributes(cursor, unit, *kind)) return false;
    if (kind->HasChildren) ++depth;
  }
  return cursor.ok();
}

bool DwarfReader::readScopeDie(Cursor& cursor, const Unit& unit, std::uint64_t code,
                               ScopeDie& die) const {
  die.Kind = unit.kind(code);
  if (die.Kind == nullptr) return false;
  die.Position.Tag = die.Kind->Tag;
  for (const AttributeSpec& attribute : die.Kind->Attributes) {
    Value value;
    if (!readValue(cursor, unit, attribute, value)) return false;
    readRange(unit, attribute, value, die.Range);
    if (attribute.Name == kAtCallFile) die.Position.CallFile = value.Number;
    if (attribute.Name == kAtCallLine) die.Position.CallLine = value.Number;
    if (attribute.Name == kAtSibling) die.Sibling = unit.Offset + value.Number;
  }
  return true;
}

// Steps over a DIE's children: to its sibling where it names one, else child by child.
bool DwarfReader::skipOver(Cursor& cursor, const Unit& unit, const ScopeDie& die) const {
  if (die.Sibling && *die.Sibling > die.Position.Offset && *die.Sibling <= unit.End) {
    cursor = dies(unit, *die.Sibling);
    return true;
  }
  return skipChildren(cursor, unit);
}

// Walks the unit's DIEs down to the innermost function or inlined call that holds the address;
// `chain` gets those scopes, outermost first.
bool DwarfReader::findScopes(const Unit& unit, std::uint64_t address,
                             std::vector<Scope>& chain) const {
  Cursor cursor = dies(unit, unit.DiesBegin);
  // The unit's own DIE; the tree is below it.
  const Abbreviation* unit_kind = unit.kind(cursor.uleb());
  if (unit_kind == nullptr || !skipAttributes(cursor, unit, *unit_kind)) return false;
  Walk walk;
  while (cursor.ok() && !cursor.atEnd()) {
    const std::uint64_t offset = cursor.at();
    const std::uint64_t code = cursor.uleb();
    if (code == 0) {
      if (!walk.leave()) break;
      continue;
    }
    ScopeDie die;
    die.Position.Offset = offset;
    if (!readScopeDie(cursor, unit, code, die)) return false;
    const bool here = die.Range.hasCode() && holds(unit, die.Range, address);
    const bool found = here && isFunction(die.Kind->Tag);
    if (found) {
      chain.push_back(die.Position);
      walk.FoundDepth = walk.Depth;
    }
    if (!die.Kind->HasChildren) {
      if (found) break;
      continue;
    }
    if (walkInto(die.Kind->Tag, here, walk.FoundDepth > 0, unit.HasClasses,
                 walk.FunctionDepth > 0)) {
      walk.enter(die.Kind->Tag);
    } else if (!skipOver(cursor, unit, die)) {
      return false;
    }
  }
  return !chain.empty();
}

void DwarfReader::addNames(const Unit& unit, const AttributeSpec& attribute, const Value& value,
                           Naming& result) const {
  if (attribute.Name == kAtName && result.Name.empty()) result.Name = textOf(unit, value);
  if ((attribute.Name == kAtLinkageName || attribute.Name == kAtMipsLinkageName) &&
      result.Linkage.empty()) {
    result.Linkage = textOf(unit, value);
  }
  if (attribute.Name == kAtArtificial && value.Number != 0) result.Artificial = true;
}

// The names of a function DIE, following its abstract origin or DW_AT_specification where it has no
// linkage name of its own.
DwarfReader::Naming DwarfReader::naming(Unit* unit, std::uint64_t die_offset) {
  Naming result;
  for (int hop = 0; hop < 4 && unit != nullptr; ++hop) {
    Cursor cursor = dies(*unit, die_offset);
    const Abbreviation* kind = unit->kind(cursor.uleb());
    if (kind == nullptr) break;
    std::optional<Value> next;
    for (const AttributeSpec& attribute : kind->Attributes) {
      Value value;
      if (!readValue(cursor, *unit, attribute, value)) return result;
      addNames(*unit, attribute, value, result);
      if (attribute.Name == kAtAbstractOrigin || attribute.Name == kAtSpecification) next = value;
    }
    if (!result.Linkage.empty() || !next) break;
    // A reference within the unit, or (DW_FORM_ref_addr) anywhere in .debug_info.
    die_offset = next->Form == kFormRefAddr ? next->Number : unit->Offset + next->Number;
    if (die_offset < unit->Offset || die_offset >= unit->End) unit = unitAt(die_offset);
  }
  return result;
}

}  // namespace larkspur::debuginfo
