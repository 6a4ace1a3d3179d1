"""A reader of standard error that stops reading: the client goes on replaying and answering
pings while its log waits, and writes the whole log, in order, once the reader reads again; a
fatal entry still comes out whole into a full pipe."""
import json
import os
import re
import subprocess
import threading
import time

from fake_relay import FakeRelay, Live, ping_frame, text_frame
from recording_target import RecordingTarget
from support import environment_without_proxies, stop_process, wait_until

CHANNEL = "123e4567-e89b-12d3-a456-426614174000"
RATE = 200  # events per second
STALL = 30.0  # seconds nobody reads standard error
PONG_LIMIT = 2.0  # seconds within which each ping is answered, on a loaded machine too

# One console entry's first line: time, level, caller, message[, fields].
ENTRY = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[-+]\d{4}))\t([A-Z]+)\t"
                   r"[^\t]+/[^\t]+:\d+\t([^\t]+)(?:\t(\{.*\}))?")


def pipe_fill(write_fd):
    """Fills a pipe through a non-blocking description of its own, so that the flags of
    write_fd's description (which the client inherits) stay as they are; returns the bytes."""
    spare = os.open(f"/proc/self/fd/{write_fd}", os.O_WRONLY | os.O_NONBLOCK)
    filler = b""
    try:
        while True:
            filler += b"#" * os.write(spare, b"#" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(spare)
    return filler


def read_all(fd, into, stop):
    """Appends what fd holds to `into` until end of file, or until `stop` is set and nothing
    came for 0.5 s."""
    os.set_blocking(fd, False)  # the reading end is this process's own
    quiet_since = time.monotonic()
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            if stop.is_set() and time.monotonic() - quiet_since > 0.5:
                return
            time.sleep(0.01)
            continue
        if not data:
            return
        into.append(data)
        quiet_since = time.monotonic()


def event(i):
    return text_frame(json.dumps({"id": f"e{i}", "method": "POST", "path": "/hooks/x",
                                  "query": f"n={i}", "headers": {}, "body": ""}).encode())


def test_a_stalled_log_reader_holds_up_neither_replays_nor_pongs(binary, cleanup):
    read_end, write_end = os.pipe()
    cleanup.callback(os.close, read_end)
    with RecordingTarget() as target, FakeRelay([[Live(STALL + 90)]]) as relay:
        proc = subprocess.Popen(
            [binary, "-server", relay.url(""), "-channel", CHANNEL, "-target", target.url("/t")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
            env=dict(environment_without_proxies(), TZ="UTC"))
        cleanup.callback(stop_process, proc)
        assert wait_until(lambda: relay.live_connections == 1, 15), "the client did not subscribe"
        assert os.get_blocking(write_end)

        # Events at RATE a second and a ping every second for the whole stall; the pipe behind
        # standard error fills within a few seconds and nobody reads it.
        total = int(RATE * STALL)
        pings = []
        start = time.monotonic()
        for i in range(total):
            due = start + i / RATE
            time.sleep(max(0.0, due - time.monotonic()))
            relay.push(event(i))
            if i % RATE == 0:
                payload = f"p{i // RATE}".encode()
                pings.append((time.monotonic(), payload))
                relay.push(ping_frame(payload))
        assert time.monotonic() - start < STALL + 5, "the relay could not send at the rate"
        assert wait_until(lambda: len(target.requests) >= total, 10), \
            f"{len(target.requests)} of {total} events replayed while the log waited"
        delivered_in_stall = len(target.requests)
        assert os.get_blocking(write_end), "the client made the shared pipe non-blocking"

        # The reader reads again: the whole log comes out, in the order it was made.
        chunks, stop = [], threading.Event()
        reader = threading.Thread(target=read_all, args=(read_end, chunks, stop), daemon=True)
        reader.start()

        def replay_entries():
            return b"".join(chunks).count(b"\treplay\t")

        assert wait_until(lambda: replay_entries() >= total, 30), \
            f"{replay_entries()} of {total} replay entries after the drain"
        stop_process(proc)
        os.close(write_end)
        stop.set()
        reader.join(timeout=10)

        frames = relay.connections[0].client_frames_timed()
    pongs = {payload: at for at, opcode, payload in frames if opcode == 0xA}
    late = [(p.decode(), round(pongs[p] - sent, 2) if p in pongs else None)
            for sent, p in pings if p not in pongs or pongs[p] - sent > PONG_LIMIT]
    assert not late, f"pings answered late or never (ping, seconds): {late}"

    text = b"".join(chunks).decode()
    assert text.endswith("\n"), "the log ends inside an entry"
    entries = [ENTRY.fullmatch(line) for line in text.splitlines()]
    assert all(entries), [line for line, m in zip(text.splitlines(), entries) if not m][:3]
    assert [m[3] for m in entries[:2]] == ["client connecting", "client connected"]
    replays = [json.loads(m[4]) for m in entries if m[3] == "replay"]
    assert sorted(int(r["id"][1:]) for r in replays) == list(range(total))
    assert all(r["status"] == 200 for r in replays)
    times = [m[1] for m in entries]
    assert times == sorted(times), "entries out of the order they were made in"
    print(f"{delivered_in_stall} of {total} events replayed during a {STALL:.0f} s log stall; "
          f"{len(text)} log bytes written after it")


def test_fatal_entry_is_written_whole_into_a_full_pipe(binary, cleanup):
    read_end, write_end = os.pipe()
    cleanup.callback(os.close, read_end)
    filler = pipe_fill(write_end)
    with RecordingTarget() as closed:
        port = closed.port
    # Fetching the history from a port nobody listens on fails: a fatal entry.
    proc = subprocess.Popen(
        [binary, "-logs", "-server", f"http://127.0.0.1:{port}", "-channel", CHANNEL],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
        env=dict(environment_without_proxies(), TZ="UTC"))
    cleanup.callback(stop_process, proc)
    os.close(write_end)
    time.sleep(1.0)
    assert proc.poll() is None, "the client ended before its fatal entry was out"
    chunks = []
    read_all(read_end, chunks, threading.Event())  # to the end: the client has exited
    assert proc.wait(timeout=10) == 1
    text = b"".join(chunks)
    assert text.startswith(filler)
    entry = text[len(filler):].decode()
    first, _, trace = entry.partition("\n")
    m = ENTRY.fullmatch(first)
    assert m and m[2] == "FATAL" and m[3] == "fetch logs failed", entry
    assert json.loads(m[4])["error"].startswith("fetch logs: "), first
    assert re.fullmatch(r"([^\t\n]+\n\t[^\t\n]+:\d+\n)+", trace), entry
