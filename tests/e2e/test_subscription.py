"""The subscription mode end to end: the built client against a fake relay that plays raw
WebSocket frames, replaying into a loopback target that records raw bytes."""
import json
import re
import time

import pytest

from fake_relay import (AwaitClientBytes, FakeRelay, Pause, Refuse, binary_frame, close_frame,
                        frame, ping_frame, text_frame)
from recording_target import RecordingTarget
from support import JsonLogClient

CHANNEL = JsonLogClient.CHANNEL


@pytest.fixture
def client(binary, cleanup):
    def _start(server, target, *extra):
        c = JsonLogClient(binary, server, target, *extra)
        cleanup.callback(c.stop)
        return c

    return _start


RECONNECT = "connection error, reconnecting"


def test_upgrade_request_bytes_and_replayed_request(client):
    event = {"id": "e1", "method": "POST", "path": "/hooks/x", "query": "a=1",
             "headers": {"content-type": ["application/json"], "X-Larkspur-Client": ["spoof"],
                         "Host": ["relay.example"]},
             "body": "eyJhIjoxfQ=="}
    with RecordingTarget() as target, FakeRelay([[text_frame(json.dumps(event).encode()),
                                                  Pause(0.5), close_frame(1000, b"bye")]]) as relay:
        c = client(relay.url("/ws?q=1"), target.url("/hook/"))
        warn = c.wait_count(RECONNECT)[0]
        assert warn["error"] == "read: websocket: close 1000 (normal): bye"
        assert warn["backoff"] == 1
        assert target.wait_requests(1)

        lines = relay.connections[0].request_lines()
        assert lines[0] == f"GET /subscribe/{CHANNEL}?q=1 HTTP/1.1"
        assert lines[1] == f"Host: 127.0.0.1:{relay.port}"
        assert lines[2] == "User-Agent: larkspur-client/0.1.9"
        assert lines[3] == "Connection: Upgrade"
        assert re.fullmatch(r"Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==", lines[4])
        assert lines[5:] == ["Sec-WebSocket-Version: 13", "Upgrade: websocket",
                             "X-Larkspur-Client: 0.1.9", "", ""]
        # The client answers the close with the same code and no reason. It logs the reconnect
        # once that answer is written, which may be before the relay has read it.
        assert relay.wait_connections(1)
        assert relay.connections[0].client_frames() == [(0x8, b"\x03\xe8")]

        assert target.requests[0] == (
            f"POST /hook?a=1 HTTP/1.1\r\nHost: 127.0.0.1:{target.port}\r\n"
            "User-Agent: larkspur-client/0.1.9\r\nContent-Length: 7\r\n"
            "Content-Type: application/json\r\nX-Larkspur-Client: 0.1.9\r\n"
            "Accept-Encoding: gzip\r\n\r\n{\"a\":1}").encode()
        replay = c.wait_count("replay")[0]
        assert (replay["id"], replay["method"], replay["status"]) == ("e1", "POST", 200)
        assert replay["url"] == target.url("/hook?a=1")
        assert c.messages()[:2] == ["client connecting", "client connected"]


def test_refused_upgrade_is_logged_and_retried_with_growing_waits(client):
    with FakeRelay([Refuse(403, b"forbidden\n"), Refuse(404), Refuse(101, b"", "Switching")]) as relay:
        c = client(relay.url(), "http://127.0.0.1:1")
        started = time.monotonic()
        warns = c.wait_count(RECONNECT, 3, timeout=15)
        elapsed = time.monotonic() - started
    rejected = [e for e in c.entries if e["msg"] == "server rejected connection"]
    assert [(e["status"], e["reason"]) for e in rejected] == [(403, "forbidden"), (404, ""), (101, "")]
    assert "stacktrace" in rejected[0]
    assert [w["error"] for w in warns] == [
        "dial: websocket: bad handshake (HTTP 403: forbidden)",
        "dial: websocket: bad handshake (HTTP 404: )",
        "dial: websocket: bad handshake (HTTP 101: )"]
    assert [w["backoff"] for w in warns] == [1, 2, 4]
    assert elapsed >= 3.0  # waited 1 s and 2 s before the second and third attempt


@pytest.mark.parametrize("script,error,answer", [
    ([frame(0x1, b"{}", mask=b"abcd")], "read: websocket: bad MASK", (0x8, b"\x03\xeabad MASK")),
    ([frame(0x3, b"", rsv=0x20)], "read: websocket: RSV2 set, bad opcode 3",
     (0x8, b"\x03\xeaRSV2 set, bad opcode 3")),
    ([close_frame(1004)], "read: websocket: bad close code 1004",
     (0x8, b"\x03\xeabad close code 1004")),
    ([close_frame()], "read: websocket: close 1005 (no status)", (0x8, b"")),
    ([], "read: websocket: close 1006 (abnormal closure): unexpected EOF", None),
])
def test_session_endings(client, script, error, answer):
    with FakeRelay([script]) as relay:
        c = client(relay.url(), "http://127.0.0.1:1")
        assert c.wait_count(RECONNECT)[0]["error"] == error
        relay.wait_connections(1)
    frames = relay.connections[0].client_frames()
    assert frames == ([answer] if answer else [])


def test_pings_fragments_binary_and_bad_json(client):
    ev = lambda i: json.dumps({"id": i, "method": "PUT"}).encode()
    whole = ev("frag")
    script = [
        ping_frame(b"hi"),
        AwaitClientBytes(8),  # the masked pong: 2 + 4 + 2 bytes
        text_frame(whole[:5], fin=False),
        frame(0x0, whole[5:9], fin=False),
        ping_frame(b"x"),
        frame(0x0, whole[9:]),
        binary_frame(ev("bin")),
        text_frame(b"not json"),
        text_frame(ev("after")),
        Pause(0.5),
        close_frame(1000),
    ]
    with RecordingTarget() as target, FakeRelay([script]) as relay:
        c = client(relay.url(), target.url())
        c.wait_count(RECONNECT)
        assert target.wait_requests(3)
        replays = c.wait_count("replay", 3)
    assert sorted(r["id"] for r in replays) == ["after", "bin", "frag"]
    assert [e["msg"] for e in c.entries].count("unmarshal event error") == 1
    frames = relay.connections[0].client_frames()
    assert frames[:2] == [(0xA, b"hi"), (0xA, b"x")]
    assert all(r.startswith(b"PUT / HTTP/1.1\r\n") for r in target.requests)


def test_full_slots_drop_events_with_their_id(client):
    events = [text_frame(json.dumps({"id": f"e{i}"}).encode()) for i in range(3)]
    with RecordingTarget(silent=True) as target, FakeRelay([events], close_after=False,
                                                            linger=3) as relay:
        c = client(relay.url(), target.url(), "-max-replay-concurrency", "1")
        drops = c.wait_count("replay concurrency limit reached, dropping event", 2)
        assert target.wait_requests(1)
    assert [d["id"] for d in drops] == ["e1", "e2"]
    assert len(target.requests) == 1
