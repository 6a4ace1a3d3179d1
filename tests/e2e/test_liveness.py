"""Liveness at the TCP level: the relay's packets stop arriving, with no close and no reset.

The relay and the client run in two network namespaces of their own, joined by a veth pair with
addresses that exist only there. A blackhole route in the relay's namespace then swallows
everything the relay sends to the client, while the client's packets still reach it. Only the
client's TCP keep-alive can notice that; the test checks that the session end is logged within
about 95 s, and that once the route is gone the client reconnects and delivers again.

It needs root and `ip netns`, and takes about two minutes, so it has a CTest entry and label of
its own ("liveness"), which sets LARKSPUR_LIVENESS=1; a plain pytest run of this folder skips it.
"""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import Lines, RELAY_LISTENING, environment_without_proxies, relay_argv, stop_process

# The recording target, run in the client's namespace: prints its port, then each request's body.
TARGET = Path(__file__).resolve().parent / "recording_target.py"

CHANNEL = "7d1c2e4f-93a8-4b6e-8f0d-5a2b9c3e1f47"
RELAY_ADDR, CLIENT_ADDR = "10.213.47.1", "10.213.47.2"  # a /30 inside the namespaces only
RELAY_PORT = 8888
SESSION_END_LIMIT = 100.0  # seconds from the cut; the keep-alive gives up after about 90

# Posts one webhook to the relay from inside its namespace.
SEND = r"""
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST")
with urllib.request.urlopen(request, timeout=5) as answer:
    sys.exit(0 if answer.status == 200 else 1)
"""

pytestmark = pytest.mark.skipif(
    os.environ.get("LARKSPUR_LIVENESS") != "1",
    reason="about two minutes as root; run by its own CTest entry: ctest -L liveness")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10, check=check)


def entry(message):
    def matches(line):
        try:
            return json.loads(line).get("msg") == message
        except ValueError:
            return False
    return matches


@pytest.fixture
def namespaces():
    """Two fresh namespaces joined by a veth pair; yields (relay side, client side)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    if shutil.which("ip") is None:
        pytest.skip("needs the ip command (iproute2)")
    tag = str(os.getpid())
    relay_ns, client_ns = f"lkr{tag}", f"lkc{tag}"
    created = []
    try:
        for ns in (relay_ns, client_ns):
            result = ip("netns", "add", ns, check=False)
            if result.returncode != 0:
                pytest.skip(f"cannot create a network namespace: {result.stderr.strip()}")
            created.append(ns)
        ip("link", "add", f"lkr{tag}", "netns", relay_ns, "type", "veth",
           "peer", "name", f"lkc{tag}", "netns", client_ns)
        for ns, dev, addr in ((relay_ns, f"lkr{tag}", RELAY_ADDR),
                              (client_ns, f"lkc{tag}", CLIENT_ADDR)):
            ip("-n", ns, "addr", "add", f"{addr}/30", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        yield relay_ns, client_ns
    finally:
        for ns in created:  # removing a namespace removes its end of the veth pair, and so both
            ip("netns", "del", ns, check=False)


@pytest.fixture
def processes(cleanup):
    """Starts processes; ends each by its PID afterwards."""

    def start(*argv, **kwargs):
        proc = subprocess.Popen(argv, text=True, **kwargs)
        cleanup.callback(stop_process, proc)
        return proc

    return start


def test_session_end_on_silent_relay_then_reconnect_and_deliver(binary, namespaces, processes):
    relay_ns, client_ns = namespaces
    in_relay_ns = ["ip", "netns", "exec", relay_ns]
    in_client_ns = ["ip", "netns", "exec", client_ns]
    env = environment_without_proxies()

    # Pings off: nothing but the client's own keep-alive can find the dead path.
    relay = processes(*in_relay_ns, *relay_argv("--host", RELAY_ADDR, "--port", str(RELAY_PORT),
                                                "--ping-interval", "0", "--quiet"),
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert relay.stdout.readline().startswith(RELAY_LISTENING)
    target = processes(*in_client_ns, sys.executable, str(TARGET), "400",
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    delivered = Lines(target.stdout, lambda line: line.rstrip("\n"))
    port_line = delivered.first(lambda line: line.isdigit(), 10)
    assert port_line, "the target did not start"
    client = processes(*in_client_ns, binary, "-json", "-server",
                       f"ws://{RELAY_ADDR}:{RELAY_PORT}", "-channel", CHANNEL, "-target",
                       f"http://127.0.0.1:{port_line[1]}", env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = Lines(client.stderr, lambda line: line.rstrip("\n"))

    def send(body):
        result = subprocess.run(
            [*in_relay_ns, sys.executable, "-c", SEND,
             f"http://{RELAY_ADDR}:{RELAY_PORT}/hooks/{CHANNEL}", body],
            capture_output=True, timeout=15, check=False)
        assert result.returncode == 0, result.stderr

    def expect_delivery(body):
        send(body)
        assert delivered.first(lambda line: line == body, 15), f"{body} not delivered\n{log.text()}"

    assert log.first(entry("client connected"), 15), log.text()
    expect_delivery("before the cut")

    cut = time.monotonic()
    ip("-n", relay_ns, "route", "add", "blackhole", f"{CLIENT_ADDR}/32")
    ended = log.first(entry("connection error, reconnecting"), SESSION_END_LIMIT + 10, after=cut)
    assert ended, f"no session end {SESSION_END_LIMIT + 10:.0f} s after the cut\n{log.text()}"
    took = ended[0] - cut
    assert took <= SESSION_END_LIMIT, f"session end logged {took:.1f} s after the cut"
    assert json.loads(ended[1])["error"].startswith("read: "), ended[1]

    restored = time.monotonic()
    ip("-n", relay_ns, "route", "del", "blackhole", f"{CLIENT_ADDR}/32")
    assert log.first(entry("client connected"), 30, after=restored), log.text()
    expect_delivery("after the cut")
    print(f"session end logged {took:.1f} s after the relay went silent")
