"""Checks of the fake relay itself, driven by a raw socket client, so that tests built on it
fail for the client's faults and not the fake's."""
import base64
import hashlib
import socket

import pytest

from fake_relay import (GUID, AwaitClientBytes, FakeRelay, Frame, Live, Refuse, close_frame, frame,
                        ping_frame, read_frame, text_frame)
from support import wait_until

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def upgrade(port, path="/subscribe/c"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: {KEY}\r\n\r\n".encode())
    return sock


def read_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def test_plays_the_script_and_records_the_clients_frames():
    script = [text_frame(b"{}"), ping_frame(b"hi"), AwaitClientBytes(8), close_frame(1000, b"bye")]
    with FakeRelay([script]) as relay:
        sock = upgrade(relay.port)
        head = sock.recv(4096)
        while head.count(b"\r\n\r\n") == 0:
            head += sock.recv(4096)
        accept = base64.b64encode(hashlib.sha1(KEY.encode() + GUID).digest())
        assert b"HTTP/1.1 101 Switching Protocols\r\n" in head
        assert b"Sec-WebSocket-Accept: " + accept + b"\r\n" in head
        sock.sendall(frame(0xA, b"hi", mask=b"\x01\x02\x03\x04"))
        rest = head[head.index(b"\r\n\r\n") + 4:] + read_all(sock)
        assert rest == text_frame(b"{}") + ping_frame(b"hi") + close_frame(1000, b"bye")
        sock.close()
        assert relay.wait_connections(1)
    conn = relay.connections[0]
    assert conn.request_lines()[0] == "GET /subscribe/c HTTP/1.1"
    assert conn.client_frames() == [(0xA, b"hi")]


def test_refuses_with_status_and_body():
    with FakeRelay([Refuse(403, b"forbidden\n", "Forbidden")]) as relay:
        sock = upgrade(relay.port)
        answer = read_all(sock)
        sock.close()
    assert answer == b"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nforbidden\n"


def test_length_forms_and_masking():
    assert frame(0x2, b"x" * 126)[:4] == b"\x82\x7e\x00\x7e"
    assert frame(0x2, b"x", length_form=127)[:10] == b"\x82\x7f" + b"\0" * 7 + b"\x01"
    assert frame(0x1, b"ab", mask=b"\x01\x01\x01\x01") == b"\x81\x82\x01\x01\x01\x01`c"
    # The reader takes back what the encoder wrote, and waits for the rest of a cut frame.
    masked = frame(0x2, b"y" * 300, fin=False, mask=b"\x01\x02\x03\x04")
    assert read_frame(masked + b"next") == (Frame(False, 0x2, 126, True, b"y" * 300), b"next")
    assert all(read_frame(masked[:cut]) is None for cut in range(len(masked)))


def test_live_step_sends_what_the_caller_pushes_until_the_client_closes():
    with FakeRelay([[text_frame(b"a"), Live()]]) as relay:
        sock = upgrade(relay.port)
        assert wait_until(lambda: relay.live_connections == 1, 5)
        relay.push(text_frame(b"b") + text_frame(b"c"))
        data = b""
        while data.count(b"\r\n\r\n") == 0 or not data.endswith(text_frame(b"c")):
            chunk = sock.recv(4096)
            assert chunk, data
            data += chunk
        rest = data[data.index(b"\r\n\r\n") + 4:]
        assert rest == text_frame(b"a") + text_frame(b"b") + text_frame(b"c")
        sock.sendall(frame(0x8, b"\x03\xe8", mask=b"\x01\x02\x03\x04"))
        sock.close()
        assert relay.wait_connections(1)
        with pytest.raises(RuntimeError):
            relay.push(text_frame(b"too late"))
    assert relay.connections[0].client_frames() == [(0x8, b"\x03\xe8")]
