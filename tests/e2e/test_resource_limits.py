"""What a broken relay or a slow target can make the client hold, seen from outside: one
WebSocket message is at most 256 MiB (past it the session ends with close code 1009 and the
client reconnects), and replays that a slow target holds wait for a free descriptor instead of
failing."""
import base64
import json
import os
import re
import resource
import struct

import pytest

from fake_relay import AwaitClientBytes, FakeRelay, Repeat, frame, frame_head, text_frame
from recording_target import RecordingTarget
from support import JsonLogClient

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
