"""The built client against the local relay tool: subscribe, receive, replay, history, demo.

Everything runs on loopback; every process started here is stopped by its PID.
"""
import base64
import http.client
import http.server
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RELAY = ROOT / "tools" / "larkspur-relay"
VERSION = "0.1.9"


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def start_relay(port=0):
    proc = subprocess.Popen(
        [sys.executable, str(RELAY), "--port", str(port), "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    first = proc.stdout.readline()
    assert first.startswith("larkspur-relay listening on http://127.0.0.1:"), first
    return proc, int(first.rsplit(":", 1)[1])


@pytest.fixture
def relay():
    proc, port = start_relay()
    yield port
    stop(proc)


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.record
        raise AttributeError(name)

    def log_message(self, *args):
        pass

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.received.put((self.command, self.path, self.headers.items(), body))
        self.send_response(202)
        self.send_header("Content-Length", "0")
        self.end_headers()


class RecordingServer(http.server.ThreadingHTTPServer):
    # Room for a burst of connections: the default listen queue of 5 drops SYNs on a busy
    # machine, and a dropped SYN is retried only after seconds.
    request_queue_size = 128


@pytest.fixture
def target():
    """A recording HTTP target; yields (port, queue of (method, target, header items, body))."""
    server = RecordingServer(("127.0.0.1", 0), Recorder)
    server.daemon_threads = True
    server.received = queue.Queue()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1})
    thread.start()
    yield server.server_address[1], server.received
    server.shutdown()
    server.server_close()
    thread.join(timeout=5)


class Client:
    """The client in subscription mode, its log collected from standard error."""

    def __init__(self, binary, *args):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["TZ"] = "UTC"
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []
        self.seen = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.seen:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.seen.notify_all()

    def wait_for(self, text, count=1, seconds=15):
        """Waits until `count` log lines contain `text`; returns them."""
        with self.seen:
            ok = self.seen.wait_for(
                lambda: sum(text in line for line in self.lines) >= count, timeout=seconds)
            matching = [line for line in self.lines if text in line]
        assert ok, f"no {count} log line(s) with {text!r} in:\n" + "".join(self.lines)
        return matching

    def stop(self):
        stop(self.proc)


@pytest.fixture
def subscribe(binary):
    clients = []

    def _subscribe(relay_port, channel, target_url, *extra):
        client = Client(binary, "-server", f"ws://127.0.0.1:{relay_port}", "-channel", channel,
                        "-target", target_url, *extra)
        clients.append(client)
        client.wait_for("client connected")
        return client

    yield _subscribe
    for client in clients:
        client.stop()


def post(port, path, body=b"", method="POST", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        assert response.status == 200
        return json.loads(response.read())
    finally:
        conn.close()


def new_channel(run):
    status, out, _ = run("-gen-uuid")
    assert status == 0
    return out.decode().strip()


@pytest.mark.parametrize(
    "method, hook_path, target_path, expected_target",
    [
        ("POST", "/github?delivery=7&x=%20y", "", "/?delivery=7&x=%20y"),
        ("PUT", "/a/b", "/in", "/in"),
        ("DELETE", "?id=3", "/in///", "/in?id=3"),
        ("PATCH", "", "/deep/path/", "/deep/path"),
    ],
)
def test_webhook_is_replayed_to_the_target(relay, target, subscribe, run, method, hook_path,
                                           target_path, expected_target):
    target_port, received = target
    channel = new_channel(run)
    client = subscribe(relay, channel, f"http://127.0.0.1:{target_port}{target_path}")
    body = bytes(range(256)) * 3
    answer = post(relay, f"/hooks/{channel}{hook_path}", body=body, method=method,
                  headers={"X-Custom": "one", "Content-Type": "application/octet-stream"})

    got_method, got_target, header_items, got_body = received.get(timeout=15)
    assert (got_method, got_target, got_body) == (method, expected_target, body)
    headers = {}
    for name, value in header_items:
        headers.setdefault(name.lower(), []).append(value)
    assert headers["x-custom"] == ["one"]
    assert headers["content-type"] == ["application/octet-stream"]
    assert headers["x-larkspur-client"] == [VERSION]
    assert headers["host"] == [f"127.0.0.1:{target_port}"]

    line = client.wait_for(f'"id": "{answer["id"]}"')[-1]
    assert "\tINFO\t" in line and "\treplay\t" in line and '"status": 202' in line


def test_every_event_of_a_burst_arrives(relay, target, subscribe, run):
    target_port, received = target
    channel = new_channel(run)
    # Without a replay limit: on a loaded machine more than the default 10 replays may be in
    # flight, and a drop at the limit is the client working as meant, not a lost event.
    client = subscribe(relay, channel, f"http://127.0.0.1:{target_port}",
                       "-max-replay-concurrency", "0")
    for i in range(50):
        post(relay, f"/hooks/{channel}?n={i}", body=str(i).encode())
    try:
        bodies = sorted(int(received.get(timeout=15)[3]) for _ in range(50))
    except queue.Empty:
        pytest.fail("not every event arrived; the client's log:\n" + "".join(client.lines))
    assert bodies == list(range(50))


def test_json_logs(relay, target, subscribe, run):
    target_port, received = target
    channel = new_channel(run)
    client = subscribe(relay, channel, f"http://127.0.0.1:{target_port}", "-json")
    answer = post(relay, f"/hooks/{channel}", body=b"{}")
    received.get(timeout=15)
    entry = json.loads(client.wait_for('"msg":"replay"')[-1])
    assert list(entry)[:4] == ["level", "ts", "caller", "msg"]
    assert entry["level"] == "info" and entry["id"] == answer["id"]
    assert entry["status"] == 202 and entry["method"] == "POST"
    assert entry["url"] == f"http://127.0.0.1:{target_port}"


def test_client_reconnects_after_the_relay_restarts(target, subscribe, run):
    target_port, received = target
    proc, port = start_relay()
    try:
        channel = new_channel(run)
        client = subscribe(port, channel, f"http://127.0.0.1:{target_port}")
        stop(proc)
        client.wait_for("connection error, reconnecting")
        proc, _ = start_relay(port)
        client.wait_for("client connected", count=2, seconds=20)
        post(port, f"/hooks/{channel}", body=b"after restart")
        assert received.get(timeout=15)[3] == b"after restart"
    finally:
        stop(proc)


def test_logs_prints_the_relay_history(relay, run):
    channel = new_channel(run)
    for i in range(3):
        post(relay, f"/hooks/{channel}/p{i}?q={i}", body=f"body {i}".encode(),
             headers={"X-N": str(i)})
    status, out, err = run("-logs", "-server", f"ws://127.0.0.1:{relay}", "-channel", channel)
    assert status == 0, err
    text = out.decode()
    assert text.startswith('[\n  {\n    "id": ') and text.endswith("\n]\n")
    printed = json.loads(text)
    conn = http.client.HTTPConnection("127.0.0.1", relay, timeout=5)
    conn.request("GET", f"/logs/{channel}")
    assert printed == json.loads(conn.getresponse().read())
    conn.close()
    assert [e["path"] for e in printed] == [f"/hooks/{channel}/p{i}" for i in range(3)]
    assert [base64.b64decode(e["body"]) for e in printed] == [b"body 0", b"body 1", b"body 2"]
    for event in printed:
        assert list(event) == ["id", "method", "path", "query", "headers", "body"]
        assert list(event["headers"]) == sorted(event["headers"])


def test_logs_of_an_unused_channel_prints_an_empty_list(relay, run):
    status, out, _ = run("-logs", "-server", f"ws://127.0.0.1:{relay}", "-channel",
                         new_channel(run))
    assert (status, out) == (0, b"[]\n")


def test_demo_check(binary):
    env = dict(os.environ, LARKSPUR_CLIENT=binary)
    proc = subprocess.run([str(ROOT / "scripts" / "demo"), "--check"], capture_output=True,
                          text=True, env=env, timeout=120, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "demo: ok" in proc.stdout


def usage_entries(run):
    """(option, description) pairs from the usage text that -h prints."""
    status, _, err = run("-h")
    assert status == 0
    lines = err.decode().splitlines()
    entries = []
    for first, second in zip(lines, lines[1:]):
        if first.startswith("  -") and second.startswith("    \t"):
            entries.append((first.split()[0], second[len("    \t"):]))
    assert len(entries) == 9, err
    return entries


def test_man_page_and_completion_cover_every_option(run):
    page = (ROOT / "packaging" / "larkspur-client.1").read_text().replace("\\-", "-")
    options_section = page.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0].splitlines()
    completion = (ROOT / "packaging" / "larkspur-client.bash-completion").read_text()
    offered = completion.split("-W 'channel", 1)[1].split("'", 1)[0].split() + ["channel"]
    for option, description in usage_entries(run):
        at = [i for i, line in enumerate(options_section)
              if line.startswith((".B ", ".BI ")) and line.split()[1] == option]
        assert at, f"{option} is missing from the man page OPTIONS"
        assert options_section[at[0] + 1] == description, option
        assert option[1:] in offered, option
