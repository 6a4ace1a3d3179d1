"""Loopback targets that record every request: the core they share, and the HTTP/1.1 target of the
black-box tests, which records each request's raw bytes and answers with a fixed status.

The HTTP/1.1 target frames requests by Content-Length only (the client never sends chunked
bodies). With `silent=True` it reads requests but never answers, standing in for a stuck local
service. `delay` holds each answer back that many seconds. `plan(connection, index, request)`
decides per request instead: it returns (answer bytes or None for no answer, whether to close
the connection afterwards), so a test controls exactly when a kept connection dies.
parse_request() splits a recorded request into its parts. Run as a program, the target prints
its port and then each request's body on a line, for a test that needs it in a process of its
own. Standard library only; leaving the `with` block ends it.
"""
import collections
import socket
import sys
import threading
import time

from support import accept_next, listen_loopback, wait_until


class RecordingServer:
    """Accepts loopback connections and serves each on a thread of its own with
    _serve(socket, connection number). `requests[i]` is what _record was given, `origins[i]`
    the number of the connection (in accept order) that carried it, and `open_connections`
    counts the connections that neither side has closed yet."""

    scheme = "http"

    def __init__(self, backlog):
        self.requests = []
        self.origins = []
        self.open_connections = 0
        self._accepted = 0
        self._lock = threading.Lock()
        self._server = listen_loopback(backlog)
        self.port = self._server.getsockname()[1]
        self._stopping = threading.Event()
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self._threads[0].start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        for t in list(self._threads):
            t.join(timeout=5)
        self._server.close()

    def wait_requests(self, count, timeout=10.0):
        def enough():
            with self._lock:
                return len(self.requests) >= count

        return wait_until(enough, timeout)

    def _record(self, request, number):
        with self._lock:
            self.requests.append(request)
            self.origins.append(number)

    def _serve(self, sock, number):
        raise NotImplementedError

    def _accept_loop(self):
        while (sock := accept_next(self._server, self._stopping)) is not None:
            with self._lock:
                number = self._accepted
                self._accepted += 1
                self.open_connections += 1
            t = threading.Thread(target=self._serve_counted, args=(sock, number), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve_counted(self, sock, number):
        try:
            self._serve(sock, number)
        finally:
            with self._lock:
                self.open_connections -= 1


class Request(collections.namedtuple("Request", "method target fields body")):
    """A recorded request's parts; `fields` holds the head's (name, value) pairs as sent."""

    def values(self, name):
        """The values of every field called `name`, whatever its case, in order."""
        return [v for n, v in self.fields if n.lower() == name.lower()]


def parse_request(raw):
    """Splits a recorded HTTP/1.1 request (bytes) into a Request."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = [(n, v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
    return Request(method, target, fields, body)


class RecordingTarget(RecordingServer):
    """Records each request's raw bytes, head and body, and counts in `answers` the answers sent
    whole. `headers` are (name, value) pairs that each answer carries besides its
    Content-Length."""

    def __init__(self, status=200, body=b"ok", silent=False, delay=0.0, plan=None, headers=()):
        super().__init__(backlog=64)
        self.status = status
        self.body = body
        self.headers = headers
        self.silent = silent
        self.delay = delay
        self.plan = plan or self._default_plan
        self.answers = 0

    def wait_answers(self, count, timeout=10.0):
        """Waits until `count` answers have been sent; leaving the `with` block before that
        closes the connections whose answers are still held back."""
        return wait_until(lambda: self.answers >= count, timeout)

    def answer(self):
        head = f"HTTP/1.1 {self.status} X\r\nContent-Length: {len(self.body)}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in self.headers)
        return (head + "\r\n").encode("latin-1") + self.body

    def _default_plan(self, connection, index, request):
        return (None if self.silent else self.answer()), False

    def _serve(self, sock, number):
        sock.settimeout(0.2)
        data, index = b"", 0
        with sock:
            while not self._stopping.is_set():
                end = data.find(b"\r\n\r\n")
                if end >= 0:
                    head = data[: end + 4]
                    length = 0
                    for line in head.decode("latin-1").split("\r\n")[1:]:
                        name, _, value = line.partition(":")
                        if name.lower() == "content-length":
                            length = int(value.strip())
                    if len(data) >= end + 4 + length:
                        request, data = data[: end + 4 + length], data[end + 4 + length :]
                        self._record(request, number)
                        answer, close = self.plan(number, index, request)
                        index += 1
                        if answer is not None:
                            if self.delay and self._stopping.wait(self.delay):
                                return
                            sock.settimeout(10)  # bounds the whole of a large answer
                            try:
                                sock.sendall(answer)
                            except OSError:
                                return
                            with self._lock:
                                self.answers += 1
                            sock.settimeout(0.2)
                        if close:
                            return
                        continue
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk


def main(lifetime):
    """Serves on a free loopback port for `lifetime` seconds at most: prints the port, then
    each request's body as a line."""

    def echo(connection, index, request):
        print(parse_request(request).body.decode(errors="replace"), flush=True)
        return target.answer(), False

    with RecordingTarget(plan=echo) as target:
        print(target.port, flush=True)
        time.sleep(lifetime)


if __name__ == "__main__":
    main(float(sys.argv[1]))
