"""Stack traces of a stripped client: its debug information in a separate file, found by build id
or by .gnu_debuglink (whose CRC must match), or only its symbols (MiniDebugInfo, .symtab), or
nothing at all. Each variant is made here from the built binary with objcopy, strip and xz, the
way a distribution's package build makes them, and its debug files are put under a debug root of
the test's own (LARKSPUR_DEBUG_ROOT). The trace is that of the fatal start-up entry."""
import json
import re
import shutil
import subprocess

import pytest

from support import environment_without_proxies


def tool(*args):
    subprocess.run(args, check=True, capture_output=True)


def trace_of(binary, root):
    """The stack trace of the fatal entry that the binary writes when no server is given."""
    environment = environment_without_proxies()
    environment["LARKSPUR_DEBUG_ROOT"] = str(root)
    proc = subprocess.run([str(binary), "-json"], capture_output=True, env=environment,
                          timeout=20, check=False)
    assert proc.returncode == 1, proc.stderr
    return json.loads(proc.stderr)["stacktrace"]


def frames(trace):
    lines = trace.split("\n") if trace else []
    return list(zip(lines[::2], lines[1::2]))


@pytest.fixture
def made(binary, tmp_path):
    """The built binary and, in tmp_path, its separate debug file and a fully stripped copy
    (which keeps its build id and .dynsym), with an empty debug root."""
    full = tmp_path / "full" / "larkspur-client"
    full.parent.mkdir()
    shutil.copy(binary, full)
    debug = tmp_path / "larkspur-client.debug"
    tool("objcopy", "--only-keep-debug", str(full), str(debug))
    stripped = tmp_path / "bin" / "larkspur-client"
    stripped.parent.mkdir()
    tool("strip", "--strip-all", "-o", str(stripped), str(full))
    root = tmp_path / "debug-root"
    root.mkdir()
    return full, debug, stripped, root


def build_id(path):
    notes = subprocess.run(["readelf", "-n", str(path)], check=True, capture_output=True,
                           text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


# Plain, as the build writes it, and compressed, as Debian's dh_strip writes a dbgsym package's.
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_stripped_binary_finds_its_debug_file_by_build_id(made, compressed):
    full, debug, stripped, root = made
    whole = trace_of(full, root)
    assert re.search(r"^main\n\t/.+:\d+$", whole, re.M), whole
    identity = build_id(stripped)
    (root / ".build-id" / identity[:2]).mkdir(parents=True)
    placed = root / ".build-id" / identity[:2] / f"{identity[2:]}.debug"
    if compressed:
        tool("objcopy", "--only-keep-debug", "--compress-debug-sections", str(full), str(placed))
    else:
        shutil.copy(debug, placed)
    assert trace_of(stripped, root) == whole


@pytest.mark.parametrize("place", ["beside", ".debug", "root"])
def test_stripped_binary_finds_its_debug_file_by_debuglink(made, place):
    full, debug, stripped, root = made
    tool("objcopy", f"--add-gnu-debuglink={debug}", str(stripped))
    folder = {"beside": stripped.parent, ".debug": stripped.parent / ".debug",
              "root": root / str(stripped.parent).lstrip("/")}[place]
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(debug, folder / debug.name)
    assert trace_of(stripped, root) == trace_of(full, root)


def test_debug_file_whose_crc_differs_is_not_read(made):
    full, debug, stripped, root = made
    tool("objcopy", f"--add-gnu-debuglink={debug}", str(stripped))
    changed = bytearray(debug.read_bytes())
    changed[-1] ^= 0xFF  # a byte of the last section header (objcopy writes them last): still ELF
    (stripped.parent / debug.name).write_bytes(bytes(changed))
    trace = trace_of(stripped, root)
    assert "/" not in trace, trace  # no source position: the file was left alone


def names_only(trace, whole):
    """Every frame named by a symbol alone, among the names of the full trace, main last."""
    named = frames(trace)
    assert named and named[-1] == ("main", "\t?:0"), trace
    assert all(position == "\t?:0" for _, position in named), trace
    assert {name for name, _ in named} <= {name for name, _ in frames(whole)}, trace


def test_stripped_binary_with_minidebuginfo_names_frames_by_symbol(made, tmp_path):
    full, debug, stripped, root = made

    def symbols(*options):
        listing = subprocess.run(["nm", *options, "--format=posix", "--defined-only", str(full)],
                                 check=True, capture_output=True, text=True).stdout
        return {line.split()[0] for line in listing.splitlines()
                if len(line.split()) > 1 and line.split()[1] in "Tt"}

    # Fedora's recipe (gdb's manual, "MiniDebugInfo"): the function symbols that .dynsym lacks,
    # in an ELF file of symbols alone, xz-compressed into .gnu_debugdata.
    keep = tmp_path / "keep-symbols"
    keep.write_text("\n".join(sorted(symbols() - symbols("-D"))) + "\n", encoding="ascii")
    mini = tmp_path / "mini"
    tool("objcopy", "-S", "--remove-section", ".gdb_index", "--remove-section", ".comment",
         f"--keep-symbols={keep}", str(debug), str(mini))
    tool("xz", str(mini))
    tool("objcopy", "--add-section", f".gnu_debugdata={mini}.xz", str(stripped))
    names_only(trace_of(stripped, root), trace_of(full, root))


def test_binary_without_debug_information_names_frames_by_symbol(made, tmp_path):
    full, _, _, root = made
    symbols_only = tmp_path / "bin" / "symbols-only"
    tool("strip", "--strip-debug", "-o", str(symbols_only), str(full))
    names_only(trace_of(symbols_only, root), trace_of(full, root))


def test_fully_stripped_binary_still_writes_its_entry(made):
    _, _, stripped, root = made
    trace = trace_of(stripped, root)
    assert "/" not in trace, trace
