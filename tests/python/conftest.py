import os
import subprocess
import sys
import textwrap
import time

import pytest


def wait_until(predicate, timeout=10.0, interval=0.002):
    """Polls predicate() until it is true; fails the test after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            pytest.fail(f"condition not reached within {timeout} s")
        time.sleep(interval)


def run_python(code, timeout=60.0, env=None, python=None):
    """Runs `code` in a fresh interpreter; returns CompletedProcess (bytes).

    The child inherits this interpreter's import path, so it sees the same
    installed brask_queue.
    """
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    return subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        timeout=timeout,
        env=full_env,
    )


@pytest.fixture
def wait():
    return wait_until


@pytest.fixture
def threads_back():
    """Fails the test if native threads it started are still alive at its end."""
    from work_helpers import native_threads, wait_for

    before = native_threads()
    yield
    wait_for(lambda: native_threads() <= before)
