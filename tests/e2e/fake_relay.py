"""A loopback fake of the relay's WebSocket endpoint, driven frame by frame, and the one WebSocket
frame encoder and reader of the black-box tests and the benchmarks.

It accepts connections one after another on 127.0.0.1. For each it reads the upgrade request,
then either refuses it with a given status and body or answers 101 and plays that connection's
script of raw bytes (repeated, for long streams), or hands the connection to the caller, who
sends on it with push(). Everything the client sent is recorded, so a test can check the request
head and the (unmasked) frames the client wrote back. Standard library only; every wait is
bounded, and stop() (or leaving the `with` block) ends the server thread.

    with FakeRelay([[text_frame(b'{"id":"1"}'), close_frame(1000, b"bye")]]) as relay:
        run_client(relay.url("/subscribe/<channel>"))
    relay.connections[0].client_frames()  # [(0x8, b'\\x03\\xe8')]
"""
import base64
import collections
import hashlib
import select
import socket
import struct
import threading
import time

from support import accept_next, listen_loopback, wait_until

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def websocket_accept(key):
    """The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key (bytes in, text out)."""
    return base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()


def frame_head(opcode, length, fin=True, rsv=0, mask=None, length_form=None):
    """The head of a frame whose payload is `length` bytes, mask key included; frame() explains
    the arguments. Alone, it announces a payload that never has to be sent."""
    first = (0x80 if fin else 0) | rsv | opcode
    mask_bit = 0x80 if mask else 0
    if length_form == 127 or (length_form is None and length > 0xFFFF):
        head = bytes([first, mask_bit | 127]) + struct.pack(">Q", length)
    elif length_form == 126 or (length_form is None and length >= 126):
        head = bytes([first, mask_bit | 126]) + struct.pack(">H", length)
    else:
        head = bytes([first, mask_bit | length])
    return head + (mask or b"")


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length_form=None):
    """One raw frame. rsv holds the RSV bits (0x40, 0x20, 0x10); mask is 4 bytes or None.
    length_form 126 or 127 forces the 16- or 64-bit length field."""
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return frame_head(opcode, len(payload), fin, rsv, mask, length_form) + payload


Frame = collections.namedtuple("Frame", "fin opcode length_form masked payload")


def read_frame(data):
    """The frame at the start of `data` and the bytes after it: (Frame, rest), the payload
    unmasked; None while `data` holds less than a whole frame."""
    if len(data) < 2:
        return None
    n = form = data[1] & 0x7F
    at = 2
    if n == 126:
        if len(data) < 4:
            return None
        n, at = struct.unpack(">H", data[2:4])[0], 4
    elif n == 127:
        if len(data) < 10:
            return None
        n, at = struct.unpack(">Q", data[2:10])[0], 10
    masked = bool(data[1] & 0x80)
    mask = data[at:at + 4] if masked else b"\0\0\0\0"
    at += 4 if masked else 0
    if len(data) < at + n:
        return None
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at:at + n]))
    return Frame(bool(data[0] & 0x80), data[0] & 0x0F, form, masked, payload), data[at + n:]


def text_frame(payload, fin=True):
    return frame(0x1, payload, fin)


def binary_frame(payload, fin=True):
    return frame(0x2, payload, fin)


def ping_frame(payload=b""):
    return frame(0x9, payload)


def close_frame(code=None, reason=b""):
    return frame(0x8, b"" if code is None else struct.pack(">H", code) + reason)


class Pause:
    """A script step: wait this many seconds before the next step."""

    def __init__(self, seconds):
        self.seconds = seconds


class AwaitClientBytes:
    """A script step: wait until the client has sent `count` bytes after its upgrade request
    (for example its pong), or until `timeout` seconds have passed."""

    def __init__(self, count, timeout=5.0):
        self.count = count
        self.timeout = timeout


class Repeat:
    """A script step: send `data` `count` times, all within `timeout` seconds (for streams far
    larger than the socket buffers, which the client must read as they come)."""

    def __init__(self, data, count, timeout=60.0):
        self.data = data
        self.count = count
        self.timeout = timeout


class Live:
    """A script step, the last of its script: from here the caller sends on the connection with
    FakeRelay.push() while the relay records what the client sends, until the client closes it,
    the relay stops or `timeout` seconds pass (which also bounds each push)."""

    def __init__(self, timeout=600.0):
        self.timeout = timeout


class Refuse:
    """In place of a script: answer the upgrade with this status and body, then close."""

    def __init__(self, status, body=b"", reason="Refused", headers=()):
        self.status = status
        self.body = body
        self.reason = reason
        self.headers = headers


class Connection:
    """What one client connection sent."""

    def __init__(self):
        self.received = b""  # every byte, request head included
        self.arrivals = []  # (time.monotonic(), len(received)) after each read
        self.request = b""  # the upgrade request head, up to and including the empty line
        self.done = threading.Event()
        self.live = threading.Event()  # set once the connection reaches a Live step
        self._lock = threading.Lock()
        self._live_socket = None  # the socket push() sends on while the Live step lasts
        self._push_lock = threading.Lock()

    def after_request(self):
        with self._lock:
            return self.received[len(self.request):]

    def _add(self, data):
        with self._lock:
            self.received += data
            self.arrivals.append((time.monotonic(), len(self.received)))

    def request_lines(self):
        return self.request.decode("latin-1").split("\r\n")

    def client_frames(self):
        """The client's frames after the upgrade, unmasked: a list of (opcode, payload)."""
        return [(opcode, payload) for _, opcode, payload in self.client_frames_timed()]

    def client_frames_timed(self):
        """The same as (arrival time, opcode, payload): when the frame's last byte was read."""
        with self._lock:
            data, arrivals = self.received[len(self.request):], list(self.arrivals)
        frames, end, at = [], len(self.request), 0
        while (got := read_frame(data)) is not None:
            end += len(data) - len(got[1])
            while arrivals[at][1] < end:
                at += 1
            frames.append((arrivals[at][0], got[0].opcode, got[0].payload))
            data = got[1]
        return frames


class FakeRelay:
    """Serves len(scripts) connections in turn. A script is a Refuse, or a list of steps: bytes to
    send, Pause, AwaitClientBytes, Repeat, and a Live step last when the caller is to push. After
    its steps the connection is closed when close_after is true (the default), else kept open and
    read until the client closes or `linger` ends."""

    def __init__(self, scripts, close_after=True, linger=5.0, accept_value=None, extra_head=b""):
        self.scripts = list(scripts)
        self.close_after = close_after
        self.linger = linger
        self.accept_value = accept_value  # overrides Sec-WebSocket-Accept when set
        self.extra_head = extra_head  # extra header lines for the 101 answer, CRLF-terminated
        self.connections = []
        self._server = listen_loopback(4)
        self.port = self._server.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, path="/subscribe/test", scheme="ws"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=10)
        self._server.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_connections(self, count, timeout=10.0):
        """Waits until `count` connections have finished; returns whether they did."""
        return wait_until(lambda: len(self.connections) >= count
                          and all(c.done.is_set() for c in self.connections[:count]), timeout)

    @property
    def live_connections(self):
        """How many connections have reached their Live step so far."""
        return sum(c.live.is_set() for c in self.connections)

    def push(self, data):
        """Sends `data` on the latest connection that reached its Live step, from the caller's
        thread, so that the time the call takes is the time the client took the bytes in."""
        conn = next((c for c in reversed(self.connections) if c.live.is_set()), None)
        if conn is None:
            raise RuntimeError("no connection has reached its Live step")
        with conn._push_lock:
            if conn._live_socket is None:
                raise RuntimeError("the live connection has ended")
            conn._live_socket.sendall(data)

    def _serve(self):
        for script in self.scripts:
            sock = accept_next(self._server, self._stopping)
            if sock is None:
                return
            sock.settimeout(0.2)
            conn = Connection()
            self.connections.append(conn)
            try:
                self._play(sock, conn, script)
            except OSError:
                pass
            finally:
                sock.close()
                conn.done.set()

    def _read_some(self, sock, conn):
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        conn._add(data)
        return data

    def _play(self, sock, conn, script):
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in conn.received:
            if self._stopping.is_set() or time.monotonic() > deadline or len(conn.received) > 65536:
                return
            if self._read_some(sock, conn) == b"":
                return
        conn.request = conn.received[: conn.received.index(b"\r\n\r\n") + 4]

        if isinstance(script, Refuse):
            head = f"HTTP/1.1 {script.status} {script.reason}\r\nContent-Length: {len(script.body)}\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in script.headers)
            sock.sendall(head.encode("latin-1") + b"\r\n" + script.body)
            return

        key = b""
        for line in conn.request_lines():
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip().encode("latin-1")
        accept = self.accept_value or websocket_accept(key)
        sock.sendall(
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            + f"Sec-WebSocket-Accept: {accept}\r\n".encode("latin-1")
            + self.extra_head
            + b"\r\n"
        )
        for step in script:
            if isinstance(step, Pause):
                time.sleep(min(step.seconds, 10))
            elif isinstance(step, Repeat):
                until = time.monotonic() + min(step.timeout, 120)
                for _ in range(step.count):
                    sock.settimeout(max(until - time.monotonic(), 0.01))
                    sock.sendall(step.data)
                sock.settimeout(0.2)
            elif isinstance(step, Live):
                self._live(sock, conn, step)
            elif isinstance(step, AwaitClientBytes):
                until = time.monotonic() + min(step.timeout, 10)
                while len(conn.after_request()) < step.count and time.monotonic() < until:
                    if self._stopping.is_set() or self._read_some(sock, conn) == b"":
                        break
            else:
                sock.sendall(step)
        if self.close_after:
            # Collect what the client already sent (its answers), then end the connection.
            until = time.monotonic() + 0.3
            while time.monotonic() < until and self._read_some(sock, conn) not in (b"",):
                pass
            return
        until = time.monotonic() + self.linger
        while time.monotonic() < until and not self._stopping.is_set():
            if self._read_some(sock, conn) == b"":
                return

    def _live(self, sock, conn, step):
        # push() sends from the caller's thread meanwhile: the long timeout bounds its sends,
        # and this thread reads only what select() says is there, so it never waits on them.
        sock.settimeout(step.timeout)
        conn._live_socket = sock
        conn.live.set()
        try:
            until = time.monotonic() + step.timeout
            while time.monotonic() < until and not self._stopping.is_set():
                ready, _, _ = select.select([sock], [], [], 0.2)
                if ready and self._read_some(sock, conn) == b"":
                    break
        finally:
            with conn._push_lock:
                conn._live_socket = None
            sock.settimeout(0.2)
