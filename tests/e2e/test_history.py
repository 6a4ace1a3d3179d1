"""The -logs mode end to end: one GET to a loopback history endpoint, the printout or the error."""
import gzip
import json
import threading
import zlib

import pytest

from recording_target import RecordingTarget, parse_request
from support import accept_next, listen_loopback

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


# The most a history answer may hold, as it comes and once gzip is undone.
HISTORY_LIMIT = 256 << 20
MIB = b" " * (1 << 20)


def gzip_bomb():
    """A history list of spaces one byte past the bound once inflated: about 256 KiB on the wire."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    parts = [z.compress(b"[")]
    parts += [z.compress(MIB) for _ in range(HISTORY_LIMIT >> 20)]
    parts += [z.compress(b"]"), z.flush()]
    return b"".join(parts)


class EndlessHistory:
    """Answers the first request with a 200 that announces 1 TB and sends spaces until the client
    stops reading (at most 320 MiB); `sent` counts the body bytes that went out."""

    def __init__(self):
        self._server = listen_loopback(1)
        self.port = self._server.getsockname()[1]
        self.sent = 0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._thread.join(timeout=10)
        self._server.close()

    def _serve(self):
        sock = accept_next(self._server, self._stopping)
        if sock is None:
            return
        with sock:
            sock.settimeout(10)
            try:
                while b"\r\n\r\n" not in sock.recv(65536):
                    pass
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n[")
                while self.sent < 320 << 20 and not self._stopping.is_set():
                    sock.sendall(MIB)
                    self.sent += len(MIB)
            except OSError:
                return


def fatal_error(err):
    entry = json.loads(err.decode().splitlines()[-1])
    assert (entry["level"], entry["msg"]) == ("fatal", "fetch logs failed")
    return entry["error"]


def test_a_history_past_the_bound_fails_and_prints_nothing(run):
    over = f"http: response body larger than {HISTORY_LIMIT} bytes"
    with RecordingTarget(200, gzip_bomb(), headers=[("Content-Encoding", "gzip")]) as server:
        code, out, err = run("-server", f"ws://127.0.0.1:{server.port}", "-channel", UUID, "-logs",
                             "-json", timeout=60)
    assert (code, out) == (1, b"")
    assert fatal_error(err) == f'fetch logs: Get "http://127.0.0.1:{server.port}/logs/{UUID}": {over}'

    # A body without end is read up to the bound and no further.
    with EndlessHistory() as server:
        code, out, err = run("-server", f"ws://127.0.0.1:{server.port}", "-channel", UUID, "-logs",
                             "-json", timeout=60)
    assert (code, out) == (1, b"")
    assert fatal_error(err) == f'fetch logs: Get "http://127.0.0.1:{server.port}/logs/{UUID}": {over}'
    assert server.sent < HISTORY_LIMIT + (32 << 20)
