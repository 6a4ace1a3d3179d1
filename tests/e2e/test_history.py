"""The -logs mode end to end: one GET to a loopback history endpoint, the printout or the error."""
import contextlib
import gzip
import http.server
import json

import pytest

from support import serving

UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


@contextlib.contextmanager
def scripted_server(status, body, headers=None):
    """A loopback HTTP server answering every request with one scripted response; yields it with
    `port`, and `requests` holding each request's (path, headers)."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the standard library's name)
            requests.append((self.path, dict(self.headers)))
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.port = httpd.server_address[1]
    httpd.requests = requests
    with serving(httpd, poll_interval=0.05):
        yield httpd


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
        (200, json.dumps([EVENT]).encode(), None, PRINTED_EVENT),
        (200, b"null", None, "null\n"),
        (200, gzip.compress(b"[] trailing"), {"Content-Encoding": "gzip"}, "[]\n"),
    ],
)
def test_prints_the_history(run, status, body, headers, printed):
    with scripted_server(status, body, headers) as server:
        code, out, err = run("-server", f"ws://127.0.0.1:{server.port}/ws?k=v", "-channel", UUID,
                             "-logs")
    assert (code, out.decode(), err) == (0, printed, b"")
    assert len(server.requests) == 1
    path, sent = server.requests[0]
    assert path == f"/logs/{UUID}?k=v"
    assert sent["User-Agent"] == "larkspur-client/0.1.9"
    assert "X-Larkspur-Client" not in sent


@pytest.mark.parametrize(
    "status, body, error",
    [
        (500, b"  boom \n", "server error 500: boom"),
        (200, b"", "decode logs: EOF"),
        (200, b"[{", "decode logs: unexpected EOF"),
    ],
)
def test_failures_end_with_the_fatal_entry(run, status, body, error):
    with scripted_server(status, body) as server:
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
