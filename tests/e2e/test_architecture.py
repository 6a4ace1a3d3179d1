"""docs/ARCHITECTURE.md names only what exists: its module table lists every source file of each
module (tests aside) and no file that is gone, the `module::Name` identifiers it writes are in
that module's code, and the modules include and declare in CMake only the modules above them.
LARKSPUR_ARCHITECTURE points the checks at another copy of the document."""
import os
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
# What a module's folder holds beside the sources the table names.
NOT_LISTED = re.compile(r"^(CMakeLists\.txt|.*_test\.cpp)$")
ROW = re.compile(r"^\| `([a-z0-9_.]+)` \| (.*?) \| (.*) \|$")


def document():
    return Path(os.environ.get("LARKSPUR_ARCHITECTURE", ROOT / "docs/ARCHITECTURE.md")).read_text()


def module_table():
    """(module, [file names and patterns]) for every row of the table, lowest first."""
    rows = []
    for line in document().splitlines():
        row = ROW.match(line)
        if row and (SRC / row.group(1)).is_dir():
            names = []
            for quoted in re.findall(r"`([^`]+)`", row.group(2)):
                names += quoted.split()
            rows.append((row.group(1), names))
    assert rows, "no module table found"
    return rows


def matches(name, file):
    # "quote.*" stands for quote.h and quote.cpp.
    if name.endswith(".*"):
        return file.startswith(name[:-1]) and "." not in file[len(name) - 1 :]
    return file == name


def test_module_table_lists_every_module():
    listed = [module for module, _ in module_table()]
    folders = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    assert sorted(listed) == folders


def test_module_table_names_the_files_of_each_module():
    for module, names in module_table():
        files = sorted(p.name for p in (SRC / module).iterdir() if p.is_file())
        gone = [n for n in names if not any(matches(n, f) for f in files)]
        assert not gone, f"{module}: the table names files that are not in src/{module}: {gone}"
        unnamed = [f for f in files if not NOT_LISTED.match(f)
                   and not any(matches(n, f) for n in names)]
        assert not unnamed, f"{module}: files the table leaves out: {unnamed}"


def code_of(module):
    texts = []
    for path in sorted((SRC / module).iterdir()):
        if path.suffix in (".cpp", ".h", ".inc") and not path.name.endswith("_test.cpp"):
            texts.append(path.read_text())
    return "\n".join(texts)


def qualified_names():
    """Every `module::Name` (or `module::Name::member`) in backticks, as (module, [names])."""
    modules = {module for module, _ in module_table()}
    found = set()
    for quoted in re.findall(r"`([^`]+)`", document()):
        for name in re.findall(r"\b([a-z0-9_]+)((?:::[A-Za-z_][A-Za-z0-9_]*)+)", quoted):
            if name[0] in modules:
                found.add((name[0], tuple(name[1].split("::")[1:])))
    assert found
    return sorted(found)


def test_qualified_names_exist_in_their_module():
    missing = []
    for module, parts in qualified_names():
        code = code_of(module)
        if not all(re.search(rf"\b{re.escape(part)}\b", code) for part in parts):
            missing.append(f"{module}::{'::'.join(parts)}")
    assert not missing, f"names the document gives that its modules do not have: {missing}"


def included_modules(module):
    used = set()
    for path in (SRC / module).iterdir():
        if path.suffix in (".cpp", ".h") and not path.name.endswith("_test.cpp"):
            used |= set(re.findall(r'^#include "([a-z0-9_]+)/', path.read_text(), re.M))
    return used - {module}


def declared_modules(module):
    cmake = (SRC / module / "CMakeLists.txt").read_text()
    call = re.search(r"larkspur_module\(\s*" + module + r"\b(.*?)\)", cmake, re.S).group(1)
    deps = re.search(r"\bDEPS\b(.*?)(?:\bTESTS\b|\bTEST_DEPS\b|$)", call, re.S)
    return set(re.findall(r"\blarkspur_([a-z0-9_]+)", deps.group(1))) if deps else set()


def test_modules_use_only_modules_above_them_and_declare_exactly_those():
    order = [module for module, _ in module_table()]
    for position, module in enumerate(order):
        used = included_modules(module)
        below = sorted(used - set(order[:position]))
        assert not below, f"{module} includes modules that are not above it: {below}"
        assert declared_modules(module) == used, (
            f"{module}: CMake declares {sorted(declared_modules(module))}, "
            f"its sources include {sorted(used)}")
