"""The local relay tool alone, driven by Python: capture, push over WebSocket, history, errors."""
import base64
import json
import os
import socket
import struct
import subprocess
import time

import pytest

from fake_relay import frame, read_frame
from support import RELAY, relay_argv, request, running_relay

CHANNEL = "2b7c9a1e-4f1d-4c3b-9a57-0d6f3e8b1c2a"


@pytest.fixture(scope="module")
def relay():
    options = ["--history", "5", "--max-body", "200000", "--max-backlog", "1000000"]
    with running_relay(*options) as port:
        yield port


class WebSocket:
    """Just enough of an RFC 6455 client to check what the relay sends."""

    def __init__(self, port, channel, key="dGhlIHNhbXBsZSBub25jZQ=="):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(
            (
                f"GET /subscribe/{channel} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            assert chunk, "connection closed during the handshake"
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.head = head.decode()

    def frame(self):
        """(fin, opcode, length form, payload) of the next frame; checks it is unmasked."""
        while (got := read_frame(self.buffer)) is None:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        got_frame, self.buffer = got
        assert not got_frame.masked, "server frames must not be masked"
        return got_frame.fin, got_frame.opcode, got_frame.length_form, got_frame.payload

    def send(self, opcode, payload, mask=b"\x01\x02\x03\x04"):
        self.sock.sendall(frame(opcode, payload, mask=mask))

    def close(self):
        self.sock.close()


def wait_subscribed(port, channel, expected):
    """Posts probe hooks until the relay reports `expected` subscribers (bounded to 5 s)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        _, body = request(port, "POST", f"/hooks/{channel}/probe", body=b"")
        if json.loads(body)["subscribers"] == expected:
            return
        time.sleep(0.05)
    pytest.fail(f"relay never reached {expected} subscriber(s)")


def test_handshake_answers_with_the_accept_value(relay):
    ws = WebSocket(relay, CHANNEL)
    try:
        lines = ws.head.split("\r\n")
        assert lines[0] == "HTTP/1.1 101 Switching Protocols"
        fields = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        # The sample key and answer of RFC 6455, section 1.3.
        assert fields["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
        assert fields["upgrade"].lower() == "websocket"
        assert fields["connection"].lower() == "upgrade"
    finally:
        ws.close()


def test_captured_request_is_pushed_and_kept(relay):
    channel = "c6d0f7f2-0d3e-4a6b-8d5e-6f2b1a9c3e41"
    ws = WebSocket(relay, channel)
    try:
        body = bytes(range(256))
        status, answer = request(
            relay,
            "PATCH",
            f"/hooks/{channel}/github/push?a=1&b=%20x",
            body=body,
            headers={"X-Thing": "one", "Content-Type": "application/octet-stream"},
        )
        assert status == 200
        fin, opcode, _, payload = ws.frame()
        assert (fin, opcode) == (True, 1)
        event = json.loads(payload)
        assert event["id"] == json.loads(answer)["id"]
        assert event["method"] == "PATCH"
        assert event["path"] == f"/hooks/{channel}/github/push"
        assert event["query"] == "a=1&b=%20x"
        assert event["headers"]["X-Thing"] == ["one"]
        assert event["headers"]["Content-Length"] == ["256"]
        assert event["body"] == base64.b64encode(body).decode()
        assert set(event) == {"id", "method", "path", "query", "headers", "body"}

        status, logs = request(relay, "GET", f"/logs/{channel}")
        assert status == 200
        assert json.loads(logs) == [event]
    finally:
        ws.close()


def test_history_keeps_the_latest_events_oldest_first(relay):
    channel = "history-check"
    for i in range(8):
        request(relay, "POST", f"/hooks/{channel}?n={i}", body=b"x")
    _, logs = request(relay, "GET", f"/logs/{channel}")
    assert [e["query"] for e in json.loads(logs)] == [f"n={i}" for i in range(3, 8)]
    assert request(relay, "GET", "/logs/never-used") == (200, b"[]")


def test_history_stays_within_its_byte_budget():
    with running_relay("--history-bytes", "2000") as port:
        for i in range(4):
            request(port, "POST", f"/hooks/a?n={i}", body=b"p" * 300)
        request(port, "POST", "/hooks/b", body=b"p" * 300)
        _, a = request(port, "GET", "/logs/a")
        _, b = request(port, "GET", "/logs/b")
        kept_a = [e["query"] for e in json.loads(a)]
        assert kept_a and kept_a == [f"n={i}" for i in range(4 - len(kept_a), 4)]
        assert len(kept_a) < 4 and len(json.loads(b)) == 1
        assert len(a) + len(b) <= 2000 + 4  # the brackets of both arrays


@pytest.mark.parametrize("size, form", [(2000, 126), (70000, 127)])
def test_frames_use_the_shortest_length_form(relay, size, form):
    channel = f"sizes-{size}"
    ws = WebSocket(relay, channel)
    try:
        request(relay, "POST", f"/hooks/{channel}", body=b"a" * size)
        _, _, got_form, payload = ws.frame()
        assert got_form == form
        assert base64.b64decode(json.loads(payload)["body"]) == b"a" * size
        # Events never fit the 7-bit form; a pong does.
        ws.send(0x9, b"0123456789")
        assert ws.frame() == (True, 0xA, 10, b"0123456789")
    finally:
        ws.close()


def test_chunked_body_is_captured_whole(relay):
    channel = "chunked"
    sock = socket.create_connection(("127.0.0.1", relay), timeout=5)
    try:
        sock.sendall(
            f"POST /hooks/{channel} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n".encode()
        )
        assert sock.recv(4096).startswith(b"HTTP/1.1 200 ")
    finally:
        sock.close()
    _, logs = request(relay, "GET", f"/logs/{channel}")
    assert base64.b64decode(json.loads(logs)[0]["body"]) == b"hello world"


def test_close_is_echoed_and_the_subscriber_is_dropped(relay):
    channel = "closing"
    ws = WebSocket(relay, channel)
    try:
        wait_subscribed(relay, channel, 1)
        ws.frame()  # the probe event
        ws.send(0x8, struct.pack("!H", 1000))
        fin, opcode, _, payload = ws.frame()
        assert (fin, opcode, payload) == (True, 0x8, struct.pack("!H", 1000))
        wait_subscribed(relay, channel, 0)
    finally:
        ws.close()


def test_vanished_subscriber_does_not_stop_the_others(relay):
    channel = "vanishing"
    gone, stays = WebSocket(relay, channel), WebSocket(relay, channel)
    try:
        wait_subscribed(relay, channel, 2)
        gone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()  # a reset, with no close frame
        wait_subscribed(relay, channel, 1)
        request(relay, "POST", f"/hooks/{channel}", body=b"still here")
        while True:
            event = json.loads(stays.frame()[3])
            if event["path"] == f"/hooks/{channel}":
                break
        assert base64.b64decode(event["body"]) == b"still here"
    finally:
        stays.close()


def test_subscriber_that_stops_reading_is_dropped(relay):
    channel = "stalled"
    stalled = WebSocket(relay, channel)  # never reads again
    try:
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        body = b"z" * 150000
        for _ in range(400):  # about 80 MB at most; kernel buffers hold a few of them
            _, answer = request(relay, "POST", f"/hooks/{channel}", body=body)
            if json.loads(answer)["subscribers"] == 0:
                break
        else:
            pytest.fail("a subscriber that never reads was never dropped")
        # Capturing goes on for everyone else.
        assert request(relay, "POST", f"/hooks/{channel}", body=b"ok")[0] == 200
    finally:
        stalled.close()


def test_oversized_body_is_refused(relay):
    status, _ = request(relay, "POST", "/hooks/too-big", body=b"b" * 200001)
    assert status == 413
    assert request(relay, "GET", "/logs/too-big") == (200, b"[]")


def test_unmasked_client_frame_is_a_protocol_error(relay):
    ws = WebSocket(relay, "masking")
    try:
        ws.sock.sendall(bytes([0x89, 0x00]))  # a ping without a mask
        fin, opcode, _, payload = ws.frame()
        assert opcode == 0x8 and struct.unpack("!H", payload[:2])[0] == 1002
    finally:
        ws.close()


@pytest.mark.parametrize(
    "method, target, status",
    [
        ("GET", "/", 404),
        ("GET", "/hooks", 404),
        ("GET", "/hooks/", 404),
        ("POST", "/logs/abc", 404),
        ("GET", "/logs/abc/extra", 404),
        ("GET", "/elsewhere/abc", 404),
        ("GET", "/subscribe/abc", 400),  # not an upgrade
        ("DELETE", f"/hooks/{CHANNEL}", 200),
        ("OPTIONS", f"/hooks/{CHANNEL}/a/b/c", 200),
    ],
)
def test_routes(relay, method, target, status):
    got, body = request(relay, method, target)
    assert got == status
    assert body


def test_help_says_it_is_a_development_tool():
    out = subprocess.run(
        relay_argv("--help"), capture_output=True, text=True, timeout=10
    ).stdout
    assert "development tool" in out and "--host" in out and "--port" in out
    assert os.access(RELAY, os.X_OK)
