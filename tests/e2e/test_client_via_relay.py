"""The built client against the local relay tool: subscribe, receive, replay, history, demo.

Everything runs on loopback; every process started here is stopped by its PID.
"""
import base64
import json
import os
import subprocess

import pytest

from recording_target import RecordingTarget, parse_request
from support import (ROOT, ClientProcess, environment_without_proxies, request, running_relay,
                     start_relay, stop_process)

VERSION = "0.1.9"


@pytest.fixture
def relay():
    with running_relay() as port:
        yield port


@pytest.fixture
def target():
    """The recording target, answering 202 with an empty body."""
    with RecordingTarget(status=202, body=b"") as server:
        yield server


def received(target, count):
    """The first `count` requests that reached the target, parsed; waits up to 15 s for them."""
    assert target.wait_requests(count, timeout=15), f"{len(target.requests)} of {count} arrived"
    return [parse_request(raw) for raw in target.requests[:count]]


class Client(ClientProcess):
    """The client in subscription mode, its log collected from standard error."""

    def __init__(self, binary, *args):
        env = environment_without_proxies()
        env["TZ"] = "UTC"
        super().__init__(binary, args, env, lambda raw: raw.decode("utf-8", "replace"))

    @property
    def lines(self):
        return self.log.values()

    def wait_for(self, text, count=1, seconds=15):
        """Waits until `count` log lines contain `text`; returns them."""
        ok, items = self.log.wait(lambda items: sum(text in line for _, line in items) >= count,
                                  seconds)
        lines = [line for _, line in items]
        assert ok, f"no {count} log line(s) with {text!r} in:\n" + "".join(lines)
        return [line for line in lines if text in line]


@pytest.fixture
def subscribe(binary, cleanup):
    def _subscribe(relay_port, channel, target_url, *extra):
        client = Client(binary, "-server", f"ws://127.0.0.1:{relay_port}", "-channel", channel,
                        "-target", target_url, *extra)
        cleanup.callback(client.stop)
        client.wait_for("client connected")
        return client

    return _subscribe


def post(port, path, body=b"", method="POST", headers=None):
    status, answer = request(port, method, path, body=body, headers=headers)
    assert status == 200
    return json.loads(answer)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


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
    channel = new_channel(run)
    client = subscribe(relay, channel, target.url(target_path))
    body = bytes(range(256)) * 3
    answer = post(relay, f"/hooks/{channel}{hook_path}", body=body, method=method,
                  headers={"X-Custom": "one", "Content-Type": "application/octet-stream"})

    (got,) = received(target, 1)
    assert (got.method, got.target, got.body) == (method, expected_target, body)
    assert got.values("x-custom") == ["one"]
    assert got.values("content-type") == ["application/octet-stream"]
    assert got.values("x-larkspur-client") == [VERSION]
    assert got.values("host") == [f"127.0.0.1:{target.port}"]

    line = client.wait_for(f'"id": "{answer["id"]}"')[-1]
    assert "\tINFO\t" in line and "\treplay\t" in line and '"status": 202' in line


def test_every_event_of_a_burst_arrives(relay, target, subscribe, run):
    channel = new_channel(run)
    # Without a replay limit: on a loaded machine more than the default 10 replays may be in
    # flight, and a drop at the limit is the client working as meant, not a lost event.
    client = subscribe(relay, channel, target.url(), "-max-replay-concurrency", "0")
    # One thread carries the session and every replay: count the client's threads while
    # subscribed and while the burst is replayed.
    threads = [thread_count(client.proc.pid)]
    for i in range(50):
        post(relay, f"/hooks/{channel}?n={i}", body=str(i).encode())
        threads.append(thread_count(client.proc.pid))
    for count in range(1, 51):
        if not target.wait_requests(count, timeout=15):
            pytest.fail("not every event arrived; the client's log:\n" + "".join(client.lines))
        threads.append(thread_count(client.proc.pid))
    bodies = [int(request.body) for request in received(target, 50)]
    assert sorted(bodies) == list(range(50))
    # ThreadSanitizer may start a background thread of its own.
    allowed = {1, 2} if "thread" in os.environ.get("LARKSPUR_EXPECT_SANITIZERS", "") else {1}
    assert set(threads) <= allowed


def test_json_logs(relay, target, subscribe, run):
    channel = new_channel(run)
    client = subscribe(relay, channel, target.url(), "-json")
    answer = post(relay, f"/hooks/{channel}", body=b"{}")
    received(target, 1)
    entry = json.loads(client.wait_for('"msg":"replay"')[-1])
    assert list(entry)[:4] == ["level", "ts", "caller", "msg"]
    assert entry["level"] == "info" and entry["id"] == answer["id"]
    assert entry["status"] == 202 and entry["method"] == "POST"
    assert entry["url"] == f"http://127.0.0.1:{target.port}"


def test_client_reconnects_after_the_relay_restarts(target, subscribe, run):
    proc, port = start_relay()
    try:
        channel = new_channel(run)
        client = subscribe(port, channel, target.url())
        stop_process(proc)
        client.wait_for("connection error, reconnecting")
        proc, _ = start_relay(port=port)
        client.wait_for("client connected", count=2, seconds=20)
        post(port, f"/hooks/{channel}", body=b"after restart")
        assert received(target, 1)[0].body == b"after restart"
    finally:
        stop_process(proc)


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
    assert printed == json.loads(request(relay, "GET", f"/logs/{channel}")[1])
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
    page = (ROOT / "packaging" / "larkspur-client.1.in").read_text().replace("\\-", "-")
    options_section = page.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0].splitlines()
    completion = (ROOT / "packaging" / "larkspur-client.bash-completion").read_text()
    offered = completion.split("-W 'channel", 1)[1].split("'", 1)[0].split() + ["channel"]
    for option, description in usage_entries(run):
        at = [i for i, line in enumerate(options_section)
              if line.startswith((".B ", ".BI ")) and line.split()[1] == option]
        assert at, f"{option} is missing from the man page OPTIONS"
        assert options_section[at[0] + 1] == description, option
        assert option[1:] in offered, option
