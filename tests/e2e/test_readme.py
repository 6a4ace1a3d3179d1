"""The README names only what exists: its option table is the binary's usage text, and its log
examples name source files, lines and functions that are there (each entry's caller line logs
its message, each frame's line lies in its function). LARKSPUR_README points the checks at
another copy of the README (to try them on an old one)."""
import os
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
# Optimised builds map the source folder to this prefix (cmake/hardening.cmake).
MAPPED_ROOT = "/build/larkspur/"
# A log entry's caller column, "module/file.cpp:LINE", is relative to src/.
CALLER = re.compile(r"\b([a-z0-9_]+/[a-z0-9_]+\.(?:cpp|h)|main\.cpp):(\d+)\b")
FRAME_FILE = re.compile(r"^\t(\S+\.(?:cpp|h)):(\d+)$")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def readme():
    return Path(os.environ.get("LARKSPUR_README", ROOT / "README.md")).read_text()


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def code_blocks(text):
    return re.findall(r"^```[a-z]*\n(.*?)^```$", text, re.S | re.M)


def readme_options():
    """The first column of the Options table, as "-name" or "-name type"."""
    options = []
    for line in section(readme(), "Options").splitlines():
        if line.startswith("| `-"):
            first = line.split("|")[1]
            options += re.findall(r"`(-[^`]+)`", first)
    assert options, "no option table found"
    return options


def usage_options(binary):
    proc = subprocess.run([binary, "-help"], capture_output=True, text=True, timeout=10)
    assert proc.returncode == 0
    listed = [line.strip() for line in proc.stderr.splitlines() if line.startswith("  -")]
    assert listed, proc.stderr
    return listed, proc.stderr


def test_option_table_is_the_usage_text(binary):
    documented = readme_options()
    listed, usage = usage_options(binary)
    missing = [o for o in listed if o not in documented]
    assert not missing, f"options the README's table leaves out: {missing}"
    for option in (o for o in documented if o not in listed):
        # Only the help options stay out of the usage text; they must print it.
        proc = subprocess.run([binary, option], capture_output=True, text=True, timeout=10)
        assert (proc.returncode, proc.stderr) == (0, usage), f"{option} is not an option"


def log_blocks():
    blocks = code_blocks(section(readme(), "Logs"))
    assert blocks
    return blocks


def source_lines(relative):
    path = SRC / relative
    assert path.is_file(), f"no such source file: src/{relative}"
    return path.read_text().splitlines()


def entries():
    """(caller, message) of every log entry in the examples, console and JSON."""
    found = []
    for block in log_blocks():
        for line in block.splitlines():
            columns = line.split("\t")
            if len(columns) >= 4 and CALLER.fullmatch(columns[2]):
                found.append((columns[2], columns[3]))
            elif line.startswith("{"):
                caller = re.search(r'"caller":"([^"]+)"', line)
                message = re.search(r'"msg":"([^"]+)"', line)
                if caller and message:
                    found.append((caller.group(1), message.group(1)))
    assert found
    return found


def test_entries_name_the_line_that_logs_them():
    for caller, message in entries():
        file, line = CALLER.fullmatch(caller).groups()
        lines = source_lines(file)
        number = int(line)
        assert 1 <= number <= len(lines), f"{caller}: src/{file} has {len(lines)} lines"
        # The call may wrap: its message is on the caller's line or the next one.
        near = "\n".join(lines[number - 1 : number + 1])
        assert f'"{message}"' in near, f'{caller} does not log "{message}"'


def frames():
    """(function, file, line) of every stack frame in the examples."""
    found = []
    for block in log_blocks():
        lines = block.splitlines()
        for name, where in zip(lines, lines[1:]):
            located = FRAME_FILE.match(where)
            if located and not name.startswith(("\t", "{")) and "\t" not in name:
                found.append((name, located.group(1), int(located.group(2))))
    assert found
    return found


def enclosing_definition(lines, number):
    """The line that opens the top-level definition holding line `number` (counted from 1)."""
    for text in reversed(lines[:number]):
        if text and not text[0].isspace() and text[0] not in "}/#" and not text.startswith(
            ("namespace", "template", "class", "struct")
        ):
            return text
    return ""


def function_name(frame):
    # The last component that is a name: "f::{lambda}" is a lambda within f.
    parts = [p for p in frame.split("::") if IDENTIFIER.match(p)]
    assert parts, f"frame without a function name: {frame}"
    return parts[-1]


def test_frames_name_files_and_lines_that_exist():
    for name, path, line in frames():
        assert path.startswith(MAPPED_ROOT + "src/"), f"{path}: not under {MAPPED_ROOT}src/"
        lines = source_lines(path[len(MAPPED_ROOT + "src/") :])
        assert 1 <= line <= len(lines), f"{name}: {path}:{line} is past the file's end"
        # A line that moved out of its function: the example is stale.
        definition = enclosing_definition(lines, line)
        assert re.search(rf"\b{function_name(name)}\s*\(", definition), (
            f"{name}: {path}:{line} lies in {definition!r}"
        )


def defined_in_src(function):
    pattern = re.compile(rf"\b{re.escape(function)}\s*\(")
    for path in SRC.rglob("*"):
        if path.suffix in (".cpp", ".h") and not path.name.endswith("_test.cpp"):
            if pattern.search(path.read_text()):
                return True
    return False


def test_frames_name_functions_that_exist():
    for name, _, _ in frames():
        function = function_name(name)
        assert defined_in_src(function), f"no function {function} in src/ (frame {name})"

