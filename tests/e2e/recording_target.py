"""A loopback HTTP target that records every request's raw bytes and answers with a fixed status.

Requests are framed by Content-Length only (the client never sends chunked bodies). With
`silent=True` it reads requests but never answers, standing in for a stuck local service.
`delay` holds each answer back that many seconds. `plan(connection, index, request)` decides
per request instead: it returns (answer bytes or None for no answer, whether to close the
connection afterwards), so a test controls exactly when a kept connection dies. `origins[i]`
is the number of the connection (in accept order) that carried `requests[i]`, and
`open_connections` counts the connections that neither side has closed yet.
Standard library only; stop() (or leaving the `with` block) ends it.
"""
import socket
import threading
import time


class RecordingTarget:
    def __init__(self, status=200, body=b"ok", silent=False, delay=0.0, plan=None):
        self.status = status
        self.body = body
        self.silent = silent
        self.delay = delay
        self.plan = plan or self._default_plan
        self.requests = []  # raw bytes of each request, head and body
        self.origins = []  # connection number of each request
        self.open_connections = 0
        self._accepted = 0
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(64)
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._stopping = threading.Event()
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self._threads[0].start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        for t in list(self._threads):
            t.join(timeout=5)
        self._server.close()

    def wait_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.requests) >= count:
                    return True
            time.sleep(0.02)
        return False

    def answer(self):
        return f"HTTP/1.1 {self.status} X\r\nContent-Length: {len(self.body)}\r\n\r\n".encode() + self.body

    def _default_plan(self, connection, index, request):
        return (None if self.silent else self.answer()), False

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(0.2)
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

    def _serve(self, sock, number):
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
                        with self._lock:
                            self.requests.append(request)
                            self.origins.append(number)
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
