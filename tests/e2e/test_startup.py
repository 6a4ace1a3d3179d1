"""Start-up behaviour of the built binary: modes, option errors, exit statuses, fatal checks."""
import json
import re

import pytest

UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
# A loopback port that nothing listens on: a run that gets past the start-up checks fails fast.
CLOSED_SERVER = "ws://127.0.0.1:1"


def usage(run, program):
    """What -h prints when the client is started as `program`. The text itself is checked by the
    unit test of the options; from outside it is enough that it names the program as invoked."""
    status, out, err = run("-h", argv0=program)
    assert (status, out) == (0, b"")
    assert err.startswith(f"Usage of {program}:\n".encode()) and err.endswith(b"\n"), err
    return err


@pytest.mark.parametrize(
    "args",
    [
        ["-version"],
        ["--version=true", "-log-level", "verbose"],
        ["-gen-uuid", "-version"],
        ["-version", "-json=1", "-server="],
    ],
)
def test_version_wins_over_everything_else(run, args):
    assert run(*args) == (0, b"0.1.9\n", b"")


def test_gen_uuid_prints_a_fresh_version_4_id(run):
    outputs = []
    for args in (["-gen-uuid"], ["--gen-uuid", "-log-level=verbose", "-channel=x"]):
        status, out, err = run(*args)
        assert (status, err) == (0, b"")
        assert re.fullmatch(rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n", out)
        outputs.append(out)
    assert outputs[0] != outputs[1]


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help=x"], ["--h="], ["-server", "x", "-h", "-bogus"]])
def test_help_prints_usage_with_program_name_as_invoked(run, args):
    assert run(*args, argv0="./some/name") == (0, b"", usage(run, "./some/name"))


@pytest.mark.parametrize(
    "args, message",
    [
        (["-json=yes"], 'invalid boolean value "yes" for -json: parse error'),
        (["-max-replay-concurrency", "abc"], 'invalid value "abc" for flag -max-replay-concurrency: parse error'),
        (
            ["-max-replay-concurrency=99999999999999999999"],
            'invalid value "99999999999999999999" for flag -max-replay-concurrency: value out of range',
        ),
        (["-channel", UUID, "-server"], "flag needs an argument: -server"),
        (["---server=x"], "bad flag syntax: ---server=x"),
        (["-bogus", "-h"], "flag provided but not defined: -bogus"),
        (["-HELP"], "flag provided but not defined: -HELP"),
    ],
)
def test_option_error_prints_message_then_usage_and_exits_2(run, binary, args, message):
    assert run(*args) == (2, b"", message.encode() + b"\n" + usage(run, binary))


@pytest.mark.parametrize("level", ["verbose", " info"])
def test_unknown_log_level_exits_1_with_one_line(run, level):
    line = f'invalid log level "{level}": unrecognized level: "{level}"\n'
    assert run("-log-level", level, "-server", CLOSED_SERVER, "-channel", UUID) == (1, b"", line.encode())


CONSOLE_FATAL = re.compile(
    r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\tFATAL\t[^/\t]+/[^/\t]+\.\w+:\d+\t(?P<msg>[^\t]*)"
)


def check_console_fatal(err, message):
    lines = err.decode().split("\n")
    assert lines[-1] == "", "the entry ends with a line break"
    first = CONSOLE_FATAL.fullmatch(lines[0])
    assert first, lines[0]
    assert first["msg"] == message
    # The stack trace follows: pairs of a function name and a tab-indented "path:line".
    trace = lines[1:-1]
    assert len(trace) >= 2 and len(trace) % 2 == 0, trace
    for function, where in zip(trace[0::2], trace[1::2]):
        assert function and not function.startswith("\t")
        assert re.fullmatch(r"\t\S.*:\d+", where), where


def check_json_fatal(err, message):
    assert err.endswith(b"\n") and err.count(b"\n") == 1, err
    entry = json.loads(err)
    assert list(entry) == ["level", "ts", "caller", "msg", "stacktrace"]
    assert entry["level"] == "fatal"
    assert isinstance(entry["ts"], (int, float))
    assert re.fullmatch(r"[^/]+/[^/]+\.\w+:\d+", entry["caller"]), entry["caller"]
    assert entry["msg"] == message
    assert re.search(r"\n\t\S.*:\d+", entry["stacktrace"]), entry["stacktrace"]


@pytest.mark.parametrize("json_format", [False, True], ids=["console", "json"])
@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--server is required"),
        (["-channel", UUID, "-server="], "--server is required"),
        (["--", "-version"], "--server is required"),
        (["-max-replay-concurrency", "0x10", "-log-level=WARNING"], "--server is required"),
        (["-max-replay-concurrency=-5", "-log-level=fatal"], "--server is required"),
        (["-server", CLOSED_SERVER], "--channel is required"),
        (["-server", CLOSED_SERVER, "-channel="], "--channel is required"),
        (["-server", CLOSED_SERVER, "-channel", "abc"], "--channel must be a valid UUID"),
        (["-server", CLOSED_SERVER, "-channel", "{" + UUID], "--channel must be a valid UUID"),
        (["-server", CLOSED_SERVER, "-channel", "urn:uuid:" + UUID.replace("-", "")], "--channel must be a valid UUID"),
    ],
)
def test_start_up_checks_end_with_a_fatal_entry(run, args, message, json_format):
    status, out, err = run(*(["-json"] if json_format else []), *args)
    assert (status, out) == (1, b"")
    (check_json_fatal if json_format else check_console_fatal)(err, message)


def test_json_takes_a_value_only_after_equals(run):
    # "-json false": JSON is on and "false" ends the options, so server and channel stay empty.
    status, _, err = run("-json", "false", "-server", CLOSED_SERVER, "-channel", UUID)
    assert status == 1
    check_json_fatal(err, "--server is required")
    status, _, err = run("-json", "-json=false")
    assert status == 1
    check_console_fatal(err, "--server is required")


@pytest.mark.parametrize(
    "channel",
    [UUID.upper(), "{" + UUID + "}", " " + UUID + " ", "URN:UUID:" + UUID, UUID.replace("-", ""),
     "00000000-0000-0000-0000-000000000000"],
)
def test_accepted_channel_forms_pass_the_start_up_checks(run, channel):
    # The history mode against a closed loopback port: whatever happens next, the channel passed.
    status, out, err = run("-logs", "-server", CLOSED_SERVER, "-channel", channel)
    assert status in (0, 1)
    assert b"--channel" not in err and b"--server" not in err, err
