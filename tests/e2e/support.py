"""Helpers shared by the black-box tests and the benchmarks: processes ended by their PID, the
local relay tool, loopback listeners, bounded waits and a reader of log lines.

Every wait here has a time limit, and every process started here is ended by its PID.
"""
import contextlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RELAY = ROOT / "tools" / "larkspur-relay"
RELAY_LISTENING = "larkspur-relay listening on "


def environment_without_proxies():
    """This process's environment with every proxy setting left out, for the client."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def stop_process(proc, sig=signal.SIGTERM):
    """Ends a process that this test started (None is let be): `sig`, then SIGKILL after 5 s."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def wait_until(condition, timeout, interval=0.02):
    """Polls condition() until it holds or `timeout` seconds pass; returns whether it held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return False


def relay_argv(*options):
    return [sys.executable, str(RELAY), *options]


def start_relay(*options, port=0):
    """The local relay on 127.0.0.1 (a free port unless `port` is given); returns
    (process, port). The caller ends it with stop_process."""
    proc = subprocess.Popen(relay_argv("--port", str(port), "--quiet", *options),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith(RELAY_LISTENING + "http://127.0.0.1:"), first
    except BaseException:
        stop_process(proc)
        raise
    return proc, int(first.rsplit(":", 1)[1])


@contextlib.contextmanager
def running_relay(*options):
    """A relay on a free loopback port; yields its port and stops it by PID afterwards."""
    proc, port = start_relay(*options)
    try:
        yield port
    finally:
        stop_process(proc)


def request(port, method, target, body=None, headers=None):
    """One HTTP/1.1 request to 127.0.0.1:port; returns (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def listen_loopback(backlog):
    """A listening TCP socket on a free port of 127.0.0.1 whose accept gives up every 0.2 s,
    so that a serving thread can notice that it should stop."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)
    server.settimeout(0.2)
    return server


def accept_next(server, stopping):
    """The next connection to `server`, or None once `stopping` is set or the socket closed."""
    while not stopping.is_set():
        try:
            sock, _ = server.accept()
            return sock
        except socket.timeout:
            continue
        except OSError:
            return None
    return None


class Lines:
    """Collects a stream's lines on a thread of its own, each as (arrival time, parse(line))."""

    def __init__(self, stream, parse=lambda line: line):
        self._items = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream, parse), daemon=True)
        self._thread.start()

    def _read(self, stream, parse):
        for line in stream:
            value = parse(line)
            with self._changed:
                self._items.append((time.monotonic(), value))
                self._changed.notify_all()

    def items(self):
        with self._changed:
            return list(self._items)

    def values(self):
        return [value for _, value in self.items()]

    def wait(self, predicate, timeout):
        """Waits until predicate(items so far) holds; returns (whether it did, those items)."""
        with self._changed:
            ok = self._changed.wait_for(lambda: predicate(self._items), timeout=timeout)
            return ok, list(self._items)

    def first(self, predicate, timeout, after=0.0):
        """The first (time, value) that arrived at `after` or later and satisfies predicate(value),
        waiting up to `timeout` seconds for it; None if there is none by then."""

        def match(items):
            return next(((at, v) for at, v in items if at >= after and predicate(v)), None)

        ok, items = self.wait(lambda items: match(items) is not None, timeout)
        return match(items) if ok else None

    def text(self):
        return "\n".join(str(value) for value in self.values())

    def join(self, timeout):
        self._thread.join(timeout=timeout)


class ClientProcess:
    """The client started with `args`, standard output dropped and each standard error line
    collected as parse(line); stop() ends it by its PID. `preexec_fn` runs in the child before
    the client starts (to set resource limits, say)."""

    def __init__(self, binary, args, env, parse, preexec_fn=None):
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        self.log = Lines(self.proc.stderr, parse)

    def stop(self):
        stop_process(self.proc)
        self.log.join(timeout=5)


class JsonLogClient(ClientProcess):
    """The client in subscription mode with JSON logs, subscribed to CHANNEL of `server` and
    replaying to `target`; its log entries are parsed as they come."""

    CHANNEL = "123e4567-e89b-12d3-a456-426614174000"

    def __init__(self, binary, server, target, *extra, preexec_fn=None):
        super().__init__(binary, ["-json", "-server", server, "-channel", self.CHANNEL, "-target",
                                  target, *extra], environment_without_proxies(), json.loads,
                         preexec_fn)

    @property
    def entries(self):
        return self.log.values()

    def messages(self):
        return [e["msg"] for e in self.entries]

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(entries) holds; returns the entries."""
        ok, items = self.log.wait(lambda items: predicate([entry for _, entry in items]), timeout)
        entries = [entry for _, entry in items]
        if not ok:
            raise AssertionError(f"timed out; entries so far: {entries}")
        return entries

    def wait_count(self, msg, count=1, timeout=10.0):
        entries = self.wait_for(lambda es: sum(e["msg"] == msg for e in es) >= count, timeout)
        return [e for e in entries if e["msg"] == msg]
