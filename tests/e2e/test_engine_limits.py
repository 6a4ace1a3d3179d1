"""The HTTP engine's limits and connection pool, seen from outside: the built client replays
events from a fake relay into loopback targets that stay silent, hold answers back, close kept
connections at chosen moments, send huge heads or speak HTTP/2 over TLS."""
import base64
import json
import os
import re
import time

import pytest

from fake_relay import FakeRelay, Pause, ping_frame, text_frame
from h2_target import H2Target
from recording_target import RecordingTarget
from support import JsonLogClient

DROP = "replay concurrency limit reached, dropping event"
OUTCOMES = ("replay", "replay forward error", "replay build request error")


def event(event_id, method="GET", headers=None, body=b""):
    record = {"id": event_id, "method": method, "headers": headers or {},
              "body": base64.b64encode(body).decode()}
    return text_frame(json.dumps(record).encode())


def outcome(client, event_id, timeout=10.0):
    """The entry that ends the replay of one event."""
    entries = client.wait_for(
        lambda es: any(e.get("id") == event_id and e["msg"] in OUTCOMES for e in es), timeout)
    return next(e for e in entries if e.get("id") == event_id and e["msg"] in OUTCOMES)


@pytest.fixture
def subscribe(binary, cleanup):
    """Starts the client on a fake relay that plays `steps` (frames and pauses) and then keeps
    the session open; the client inherits this process's environment (proxies left out)."""

    def _start(target_url, steps, *options):
        relay = cleanup.enter_context(FakeRelay([steps], close_after=False, linger=60))
        client = JsonLogClient(binary, relay.url(), target_url, *options)
        cleanup.callback(client.stop)
        return client

    return _start


def test_silent_target_holds_no_replay_back(subscribe):
    with RecordingTarget(silent=True) as target:
        subscribe(target.url(), [event(f"s{i}") for i in range(100)], "-max-replay-concurrency", "0")
        target.wait_requests(100, timeout=8)
        assert len(target.requests) == 100


def test_overlapping_replays_leave_at_most_two_idle_connections(subscribe):
    with RecordingTarget(delay=1.0) as target:
        client = subscribe(target.url(), [event(f"o{i}") for i in range(50)],
                           "-max-replay-concurrency", "0")
        replays = client.wait_count("replay", 50, timeout=20)
        time.sleep(2)
        assert {r["status"] for r in replays} == {200}
        assert len(set(target.origins)) == 50  # they overlapped: one connection each
        assert target.open_connections <= 2


def cpu_seconds(pid):
    """User plus system CPU time that a running process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_event_with_huge_header_count_costs_little_and_holds_nothing_back(subscribe):
    # Measured in CPU time, which a loaded machine does not stretch: a cost that grows faster
    # than the number of fields spends tens of seconds here, and holds every replay meanwhile.
    names = {f"X-Field-{i}": ["v"] for i in range(100_000)}
    with RecordingTarget() as target:
        client = subscribe(target.url(), [Pause(0.5), event("big", headers=names), event("small")],
                           "-max-replay-concurrency", "0")
        client.wait_count("client connected")
        spent = cpu_seconds(client.proc.pid)
        small = outcome(client, "small", timeout=30)
        big = outcome(client, "big", timeout=30)
        spent = cpu_seconds(client.proc.pid) - spent
        assert small["msg"] == "replay" and small["status"] == 200, small
        if big["msg"] == "replay":
            sent = [r for r in target.requests if b"X-Field-0:" in r]
            assert len(sent) == 1 and sent[0].count(b"\r\nX-Field-") == 100_000
        else:
            # Refused: the error names the headers and says they are too large.
            assert re.search(r"header", big["error"], re.I), big
            assert re.search(r"too|exceed|limit|large", big["error"], re.I), big
        assert spent < 5, f"{spent:.1f} s of CPU for the two events"


def test_relay_with_nagle_on_at_500_events_per_second_loses_none(subscribe):
    # The fake relay leaves Nagle on and writes every ~1 KB frame on its own, one every 2 ms for
    # about 10 s, with a ping every 50 frames. Once the client has answered a ping, delayed ACKs
    # on its side make Nagle hold the frames back and release them in bunches of about 20, twice
    # the default 10 slots: about half the events are dropped. A few losses are let through, as
    # a loaded machine can stall a replay past the 20 ms that 10 slots leave at this rate.
    steps = []
    for i in range(5000):
        steps += [ping_frame(b"p")] if i % 50 == 0 else []
        steps += [event(f"n{i}", "POST", body=b"x" * 800), Pause(0.002)]
    with RecordingTarget() as target:
        client = subscribe(target.url(), steps)
        target.wait_requests(5000, timeout=20)
        lost = 5000 - len(target.requests)
        assert lost <= 250, f"{lost} events lost, {client.messages().count(DROP)} drop warnings"


def close_kept_connection(moment):
    """A plan for the recording target: connection 0 answers its first request and then dies,
    either at once ("idle") or after reading the second request ("awaiting"); every other
    connection answers normally."""

    def plan(connection, index, request):
        ok = b"HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok"
        if connection == 0 and index == 0:
            return ok, moment == "idle"
        if connection == 0:
            return None, True
        return ok, False

    return plan


@pytest.mark.parametrize("method,headers,moment,resent", [
    ("GET", {}, "awaiting", True),
    ("POST", {}, "awaiting", False),
    ("POST", {"Idempotency-Key": ["k1"]}, "awaiting", True),
    ("GET", {}, "idle", True),
    ("POST", {}, "idle", True),
])
def test_kept_connection_closed_by_target(subscribe, method, headers, moment, resent):
    second = event("second", method, {"X-Seq": ["2"], **headers}, b"hello" if method == "POST" else b"")
    with RecordingTarget(plan=close_kept_connection(moment)) as target:
        client = subscribe(target.url(), [event("first"), Pause(0.5), second])
        assert outcome(client, "first")["status"] == 200
        result = outcome(client, "second")
        carried_by = [origin for request, origin in zip(target.requests, target.origins)
                      if b"\r\nX-Seq: 2\r\n" in request]
    if moment == "idle":
        assert carried_by == [1]  # written once, on a new connection
    else:
        assert carried_by == ([0, 1] if resent else [0])
    if resent:
        assert result["msg"] == "replay" and result["status"] == 200, result
    else:
        assert result["msg"] == "replay forward error", result


@pytest.mark.parametrize("mib,accepted", [(9, True), (11, False)])
def test_response_head_size_limit(subscribe, mib, accepted):
    fill = b"".join(b"X-Fill-%05d: " % i + b"a" * 1006 + b"\r\n" for i in range(mib * 1024))
    answer = b"HTTP/1.1 200 X\r\n" + fill + b"Content-Length: 2\r\n\r\nok"
    with RecordingTarget(plan=lambda *_: (answer, False)) as target:
        client = subscribe(target.url(), [event("head")])
        result = outcome(client, "head", timeout=20)
    if accepted:
        assert result["msg"] == "replay" and result["status"] == 200, result
    else:
        assert result["msg"] == "replay forward error", result


def test_http2_target_gets_event_trailer_and_no_connection_headers(subscribe, tmp_path, monkeypatch):
    dropped = {"Connection": ["keep-alive"], "Keep-Alive": ["timeout=5"], "Proxy-Connection": ["x"],
               "Transfer-Encoding": ["chunked"], "Upgrade": [""], "Host": ["elsewhere"]}
    with H2Target(str(tmp_path)) as target:
        monkeypatch.setenv("SSL_CERT_FILE", target.cert_file)
        monkeypatch.delenv("SSL_CERT_DIR", raising=False)
        client = subscribe(target.url("/hook/"), [
            event("h2", "POST", {"Trailer": ["X-Checksum"], "x-request-id": ["r1"], **dropped}, b"{}"),
            event("refused", "GET", {"Connection": ["upgrade"]}),
        ])
        sent = outcome(client, "h2")
        refused = outcome(client, "refused")
    assert sent["msg"] == "replay" and sent["status"] == 200, sent
    assert refused["msg"] == "replay forward error" and "http2: invalid" in refused["error"], refused
    assert set(target.alpn) == {"h2"} and len(target.requests) == 1
    fields = target.requests[0]
    names = {name for name, _ in fields}
    assert ("trailer", "X-Checksum") in fields
    assert {(":method", "POST"), (":path", "/hook"), (":authority", f"127.0.0.1:{target.port}"),
            ("x-request-id", "r1"), ("content-length", "2")} <= set(fields)
    assert all(name == name.lower() for name in names)
    assert not names & {name.lower() for name in dropped}


def test_tls_handshake_that_never_finishes_fails_after_ten_seconds(subscribe):
    with RecordingTarget(silent=True) as target:  # takes the ClientHello and never answers
        client = subscribe(target.url().replace("http:", "https:"), [event("tls")])
        client.wait_count("client connected")
        started = time.monotonic()
        result = outcome(client, "tls", timeout=20)
        elapsed = time.monotonic() - started
    assert result["msg"] == "replay forward error", result
    assert 9 <= elapsed <= 15, elapsed
