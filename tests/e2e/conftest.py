"""Shared fixtures for the black-box tests: the binary under test, a way to run it, and the
stops that a test registers to run at its end."""
import contextlib
import os
import subprocess

import pytest

from support import environment_without_proxies


def pytest_addoption(parser):
    parser.addoption("--binary", required=True, help="path of the built larkspur-client")


@pytest.fixture(scope="session")
def binary(request):
    return os.path.abspath(request.config.getoption("--binary"))


@pytest.fixture
def cleanup():
    """An ExitStack that the test registers its stops with; they run newest first at its end."""
    with contextlib.ExitStack() as stack:
        yield stack


@pytest.fixture
def run(binary):
    """Runs the client to completion; returns (exit status, stdout bytes, stderr bytes)."""

    def _run(*args, env=None, timeout=20, argv0=None):
        environment = environment_without_proxies()
        environment.setdefault("TZ", "UTC")
        if env:
            environment.update(env)
        proc = subprocess.run(
            [argv0 or binary, *args],
            executable=binary,
            capture_output=True,
            env=environment,
            timeout=timeout,
            check=False,
        )
        return proc.returncode, proc.stdout, proc.stderr

    return _run
