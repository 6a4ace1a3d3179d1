"""What a broken relay or a slow target can make the client hold, seen from outside: one
WebSocket message is at most 256 MiB (past it the session ends with close code 1009 and the
client reconnects), a relay that floods pings and reads nothing gets one pong waiting and then a
new session, and replays that a slow target holds wait for a free descriptor instead of
failing."""
import base64
import json
import os
import re
import resource
import socket
import struct
import threading
import time

import pytest

from fake_relay import (AwaitClientBytes, FakeRelay, Repeat, frame, frame_head, ping_frame,
                        text_frame, websocket_accept)
from recording_target import RecordingTarget
from support import JsonLogClient, accept_next, listen_loopback

MIB = 1 << 20
LIMIT = 256 * MIB
RECONNECTING = "connection error, reconnecting"
# The client's close frame is 23 bytes on the wire: 2 of header, 4 of mask, then the payload.
CLOSE_TOO_BIG = (0x8, struct.pack(">H", 1009) + b"message too big")


def event(event_id, headers=None):
    record = {"id": event_id, "method": "GET", "headers": headers or {},
              "body": base64.b64encode(b"").decode()}
    return text_frame(json.dumps(record).encode())


def status_field(pid, name):
    """A size from /proc/<pid>/status (VmHWM, VmRSS) in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {name} for {pid}")


@pytest.mark.parametrize("how", ["announced", "streamed"])
def test_message_over_the_size_limit_ends_the_session(binary, cleanup, monkeypatch, how):
    if how == "announced":
        # One header announcing a byte more than the limit, and none of its payload.
        big = [frame_head(0x1, LIMIT + 1)]
    else:
        # 256 fragments of 1 MiB, really sent, fill the limit; the next fragment's header passes it.
        chunk = b"x" * MIB
        big = [frame(0x1, chunk, fin=False), Repeat(frame(0x0, chunk, fin=False), 255),
               frame(0x0, chunk)[:10]]
    big.append(AwaitClientBytes(23, timeout=10))
    # The address sanitizer keeps freed blocks mapped for a while to catch late uses; without
    # that, what is measured is the client's own memory.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    with RecordingTarget() as target:
        relay = cleanup.enter_context(FakeRelay([big, [event("after")]]))
        client = JsonLogClient(binary, relay.url(), target.url())
        cleanup.callback(client.stop)
        warning = client.wait_count(RECONNECTING, timeout=60)[0]
        peak = status_field(client.proc.pid, "VmHWM")
        assert target.wait_requests(1, timeout=20), client.messages()
    assert warning["error"] == "read: websocket: message too big: over 268435456 bytes", warning
    assert relay.wait_connections(1)
    assert relay.connections[0].client_frames() == [CLOSE_TOO_BIG]
    if "thread" not in os.environ.get("LARKSPUR_EXPECT_SANITIZERS", ""):
        # The thread sanitizer's shadow memory is several times the memory it watches.
        assert peak < 400 * MIB, f"peak resident memory {peak / MIB:.0f} MiB"


class PingFloodRelay:
    """Its first connection gets pings as fast as the socket takes them and is never read (until
    the client ends it, or 30 s pass); the second gets the event `then` and stays open."""

    def __init__(self, then):
        self.then = then
        self.sessions = 0
        self._server = listen_loopback(4)
        # A small receive window, inherited by the accepted sockets: the client's pongs back up
        # into its own send buffer sooner.
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.port = self._server.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self):
        return f"ws://127.0.0.1:{self.port}/subscribe/test"

    def _upgrade(self, sock):
        head = b""
        while b"\r\n\r\n" not in head:
            got = sock.recv(4096)
            if not got:
                return False
            head += got
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                     websocket_accept(key).encode() + b"\r\n\r\n")
        self.sessions += 1
        return True

    def _serve(self):
        flood = ping_frame(b"p" * 125) * 512
        while (sock := accept_next(self._server, self._stopping)) is not None:
            with sock:
                sock.settimeout(5)
                if not self._upgrade(sock):
                    continue
                sock.settimeout(0.2)
                if self.sessions > 1:
                    sock.sendall(self.then)
                    self._stopping.wait(30)
                    continue
                deadline = time.monotonic() + 30
                while not self._stopping.is_set() and time.monotonic() < deadline:
                    try:
                        sock.send(flood)
                    except socket.timeout:
                        continue
                    except OSError:
                        break  # the client ended the session

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=10)
        self._server.close()


def test_ping_flood_from_a_relay_that_reads_nothing(binary, cleanup, monkeypatch):
    # Freed blocks kept mapped by the address sanitizer would count as the client's memory.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    with RecordingTarget() as target:
        relay = PingFloodRelay(event("after"))
        cleanup.callback(relay.stop)
        client = JsonLogClient(binary, relay.url(), target.url())
        cleanup.callback(client.stop)
        client.wait_count("client connected")
        idle = status_field(client.proc.pid, "VmRSS")
        # Once the pongs fill the socket buffers, the one that waits misses its 1 s write limit.
        warning = client.wait_count(RECONNECTING, timeout=30)[0]
        peak = status_field(client.proc.pid, "VmHWM")
        assert target.wait_requests(1, timeout=20), client.messages()
    assert re.fullmatch(r"read: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout",
                        warning["error"]), warning
    assert relay.sessions == 2
    if "thread" not in os.environ.get("LARKSPUR_EXPECT_SANITIZERS", ""):
        assert peak - idle < 32 * MIB, f"resident memory grew by {(peak - idle) / MIB:.0f} MiB"


def limit_descriptors(count):
    """For preexec_fn: soft and hard limit on open files both `count`, so raising the soft
    limit cannot help."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def test_replays_held_by_a_slow_target_wait_for_descriptors(binary, cleanup):
    if "undefined" in os.environ.get("LARKSPUR_EXPECT_SANITIZERS", ""):
        # Its first check of each kind of virtual call reads the object through a pipe; with no
        # descriptor free that fails, and it stops the client over a type mismatch that is not
        # there. The dialer's waiting is covered under it by the unit test.
        pytest.skip("the undefined-behaviour sanitizer needs free descriptors")
    # About 245 descriptors are left for connections: the others wait for one to close.
    events = [event(f"d{i}", {"X-Seq": [str(i)]}) for i in range(600)]
    with RecordingTarget(delay=1.0) as target:
        relay = cleanup.enter_context(FakeRelay([events], close_after=False, linger=60))
        client = JsonLogClient(binary, relay.url(), target.url(), "-max-replay-concurrency", "0",
                               preexec_fn=limit_descriptors(256))
        cleanup.callback(client.stop)
        target.wait_requests(600, timeout=50)
        target.wait_answers(600)  # the last ones are still held back
        delivered = {re.search(rb"\r\nX-Seq: (\d+)\r\n", r).group(1) for r in target.requests}
    # The log samples bursts of one message, so the target's count is the one to trust.
    failures = client.messages().count("replay forward error")
    assert len(delivered) == 600, f"{600 - len(delivered)} not delivered, {failures} failures logged"
    assert failures == 0


def test_soft_descriptor_limit_is_raised_to_the_hard_limit(binary, cleanup):
    hard = min(2048, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    relay = cleanup.enter_context(FakeRelay([[]], close_after=False, linger=10))
    client = JsonLogClient(binary, relay.url(), "http://127.0.0.1:1",
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
    cleanup.callback(client.stop)
    client.wait_count("client connected")
    with open(f"/proc/{client.proc.pid}/limits") as limits:
        line = next(line for line in limits if line.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)], line
