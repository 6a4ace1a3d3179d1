"""The shell completions in packaging/: each shell completes a partly typed command line as a
person would see it. bash is driven through COMP_LINE and COMP_POINT, as readline sets them;
zsh through a pseudo-terminal (zpty) pressing Tab; fish through `complete -C`."""
import os
import pathlib
import shutil
import subprocess

import pytest

PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"
BASH_FILE = PACKAGING / "larkspur-client.bash-completion"
ZSH_FILE = PACKAGING / "_larkspur-client"
FISH_FILE = PACKAGING / "larkspur-client.fish"

# bash's own default; readline replaces only the text after the last of these characters.
WORDBREAKS = " \t\n\"'><=;|&(:"

# (line before the cursor, replies as readline receives them). "=" and ":" break words, so a
# reply for "-json=f" is "false", and one for "ws:" is "//" (readline keeps "-json=" and "ws:").
BASH_CASES = [
    ("larkspur-client -json=f", ["false"]),
    ("larkspur-client --log-level=w", ["warn"]),
    ("larkspur-client -log-level=", ["debug", "info", "warn", "error"]),
    ("larkspur-client -log-level e", ["error"]),
    ("larkspur-client -server ws:", ["//"]),
    ("larkspur-client -target=http://localhost:", ["8080"]),
    ("larkspur-client -js", ["-json"]),
    ("larkspur-client --ver", ["--version"]),
    ("larkspur-client -channel ", []),
    ("larkspur-client x", []),
]


def bash_complete(line, wordbreaks):
    script = f"""
source {BASH_FILE}
complete -p larkspur-client
COMP_LINE=$1 COMP_POINT=${{#1}}
{"COMP_WORDBREAKS=$2" if wordbreaks is not None else "unset COMP_WORDBREAKS"}
_larkspur_client
((${{#COMPREPLY[@]}} == 0)) || printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", line,
                          wordbreaks or ""], capture_output=True, text=True, check=True,
                         timeout=10).stdout.splitlines()
    assert out[0] == "complete -F _larkspur_client larkspur-client"
    return out[1:]


@pytest.mark.parametrize("line,want", BASH_CASES)
def test_bash_hands_readline_the_text_after_the_last_word_break(line, want):
    assert bash_complete(line, WORDBREAKS) == want


def test_bash_without_word_breaks_replies_whole_words():
    # zsh's bashcompinit sets no COMP_WORDBREAKS and replaces the whole word.
    assert bash_complete("larkspur-client -json=f", None) == ["-json=false"]
    assert bash_complete("larkspur-client -server ws:", None) == ["ws://"]


def test_bash_needs_no_bash_completion_helpers():
    text = BASH_FILE.read_text()
    for helper in ("_init_completion", "_get_comp_words_by_ref", "__ltrim_colon_completions"):
        assert helper not in text


# Types each line into an interactive zsh, presses Tab, then Enter; larkspur-client is a function
# there that appends the words it was called with to a file. $1: the completion setup, $2: file.
ZSH_SESSION = r"""
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "autoload -Uz compinit bashcompinit; $1; PS1='> '"
zpty -w z "larkspur-client() { print -r -- \"GOT:\$*\" >>$2 }"
shift 2
sleep 1
for line in "$@"; do
  zpty -w -n z "$line"$'\t'
  sleep 0.5
  zpty -w -n z $'\C-e\n'
  sleep 0.3
done
zpty -w z exit
sleep 0.3
zpty -d z
"""


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
@pytest.mark.parametrize("setup", [
    f"fpath=({PACKAGING} $fpath); compinit -u -D",  # its own _larkspur-client
    f"compinit -u -D; bashcompinit; source {BASH_FILE}",  # the bash file, through bashcompinit
], ids=["native", "bashcompinit"])
def test_zsh_completes_options_and_values(tmp_path, setup):
    assert subprocess.run(["zsh", "-n", str(ZSH_FILE)], timeout=10).returncode == 0
    lines = ["larkspur-client -log-level=w", "larkspur-client --log-level i", "larkspur-client -js",
             "larkspur-client -json=f", "larkspur-client -gen-u"]
    out = tmp_path / "got"
    subprocess.run(["zsh", "-f", "-c", ZSH_SESSION, "zsh", setup, str(out), *lines],
                   timeout=30, check=True, capture_output=True)
    assert out.read_text().splitlines() == [
        "GOT:-log-level=warn", "GOT:--log-level info", "GOT:-json", "GOT:-json=false",
        "GOT:-gen-uuid"]


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed")
@pytest.mark.parametrize("line,want", [
    ("larkspur-client -log-level ", ["debug", "error", "info", "warn"]),
    ("larkspur-client --log-level=w", ["--log-level=warn"]),
    ("larkspur-client -log-level=d", ["-log-level=debug"]),
    # (fish 4 also offers the two-dash form for one dash, fish 3 does not: both are right)
    ("larkspur-client --ser", ["--server"]),
    ("larkspur-client --gen", ["--gen-uuid"]),
    ("larkspur-client -channel ", []),
])
def test_fish_completes_options_and_values(line, want):
    env = dict(os.environ, XDG_CONFIG_HOME="/nonexistent", XDG_DATA_HOME="/nonexistent")
    script = f"source {FISH_FILE}; complete -C $argv[1]"
    out = subprocess.run(["fish", "--no-config", "-c", script, line], capture_output=True,
                         text=True, check=True, timeout=10, env=env).stdout.splitlines()
    assert [entry.split("\t")[0] for entry in out] == want
