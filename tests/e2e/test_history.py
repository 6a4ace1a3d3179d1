"""The -logs mode end to end: one GET to a loopback history endpoint, the printout or the error."""
import gzip
import json

import pytest

from recording_target import RecordingTarget, parse_request

UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


EVENT = {"id": "e1", "method": "POST", "path": "/hook", "query": "a=1",
         "headers": {"Content-Type": ["application/json"]}, "body": "e30="}
PRINTED_EVENT = (
    "[\n  {\n"
    '    "id": "e1",\n    "method": "POST",\n    "path": "/hook",\n    "query": "a=1",\n'
    '    "headers": {\n      "Content-Type": [\n        "application/json"\n      ]\n    },\n'
    '    "body": "e30="\n  }\n]\n'
)


@pytest.mark.parametrize(
    "status, body, headers, printed",
    [
        (200, json.dumps([EVENT]).encode(), (), PRINTED_EVENT),
        (200, b"null", (), "null\n"),
        (200, gzip.compress(b"[] trailing"), [("Content-Encoding", "gzip")], "[]\n"),
    ],
)
def test_prints_the_history(run, status, body, headers, printed):
    with RecordingTarget(status, body, headers=headers) as server:
        code, out, err = run("-server", f"ws://127.0.0.1:{server.port}/ws?k=v", "-channel", UUID,
                             "-logs")
    assert (code, out.decode(), err) == (0, printed, b"")
    assert len(server.requests) == 1
    sent = parse_request(server.requests[0])
    assert (sent.method, sent.target) == ("GET", f"/logs/{UUID}?k=v")
    assert sent.values("User-Agent") == ["larkspur-client/0.1.9"]
    assert sent.values("X-Larkspur-Client") == []


@pytest.mark.parametrize(
    "status, body, error",
    [
        (500, b"  boom \n", "server error 500: boom"),
        (200, b"", "decode logs: EOF"),
        (200, b"[{", "decode logs: unexpected EOF"),
    ],
)
def test_failures_end_with_the_fatal_entry(run, status, body, error):
    with RecordingTarget(status, body) as server:
        code, out, err = run("-server", f"ws://127.0.0.1:{server.port}", "-channel", UUID, "-logs",
                             "-json")
    assert (code, out) == (1, b"")
    entry = json.loads(err.decode().splitlines()[-1])
    assert (entry["level"], entry["msg"], entry["error"]) == ("fatal", "fetch logs failed", error)


def test_unsupported_scheme_names_the_history_url(run):
    code, out, err = run("-server", "ftp://u:secret@127.0.0.1:1/x", "-channel", UUID, "-logs",
                         "-json")
    assert (code, out) == (1, b"")
    entry = json.loads(err.decode().splitlines()[-1])
    assert entry["error"] == (
        f'fetch logs: Get "ftp://u:***@127.0.0.1:1/logs/{UUID}": unsupported protocol scheme "ftp"'
    )
