"""Helpers for the processing, retrieval and exit tests.

Everything that can block takes a timeout, so a fault fails a test instead of
hanging the suite.
"""

import functools
import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest


def _load_tool(name):
    """A module of the checkout's tools/ folder, loaded without touching sys.path."""
    path = os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", name + ".py"
    )
    spec = importlib.util.spec_from_file_location("brask_tools_" + name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The one way to find the machine's CPythons, shared with noxfile.py and tools/.
pythons = _load_tool("pythons")

# Bound for any single wait on a worker or a helper thread. Generous, since
# machines are shared and slow; a healthy run never comes near it.
BOUND = 15.0


def starter(queue, kind):
    """The bound start method: kind is "start" or "start_with_results"."""
    return getattr(queue, kind)


START_KINDS = ["start", "start_with_results"]


class Call:
    """Runs fn() on a helper thread; join() returns its value or re-raises."""

    def __init__(self, fn, *args):
        self._fn = fn
        self._args = args
        self._value = None
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._value = self._fn(*self._args)
        except BaseException as e:  # handed to join()
            self._error = e

    def done(self):
        return not self._thread.is_alive()

    def join(self, timeout=BOUND):
        self._thread.join(timeout)
        if self._thread.is_alive():
            pytest.fail(f"{self._fn!r} did not return within {timeout} s")
        if self._error is not None:
            raise self._error
        return self._value


class Blocker:
    """A worker callable that holds every call until release().

    Records which items it saw, on which threads, and how many calls were in
    progress at once. A call never waits longer than BOUND, so a forgotten
    release cannot keep a worker thread stuck for good.
    """

    def __init__(self, result=b"ok"):
        self._lock = threading.Lock()
        self._go = threading.Event()
        self._result = result
        self.calls = []  # (item_id, data), in call order
        self.threads = set()
        self.in_progress = 0
        self.max_in_progress = 0

    def __call__(self, item_id, data):
        with self._lock:
            self.calls.append((item_id, data))
            self.threads.add(threading.get_ident())
            self.in_progress += 1
            self.max_in_progress = max(self.max_in_progress, self.in_progress)
        try:
            self._go.wait(BOUND)
        finally:
            with self._lock:
                self.in_progress -= 1
        return self._result

    def release(self):
        self._go.set()

    def ids(self):
        with self._lock:
            return [i for i, _ in self.calls]


class Recorder:
    """A worker callable that records its calls and returns the data."""

    def __init__(self):
        self._lock = threading.Lock()
        self.calls = []
        self.threads = set()

    def __call__(self, item_id, data):
        with self._lock:
            self.calls.append((item_id, data))
            self.threads.add(threading.get_ident())
        return data

    def count(self):
        with self._lock:
            return len(self.calls)


def drain(queue, n):
    """Takes n results with get_blocking, each bounded."""
    return [Call(queue.get_blocking).join() for _ in range(n)]


# ---- exception texts ---------------------------------------------------------
#
# Raisers used by both start modes. Kept at module level so that their
# __qualname__ is predictable and a child interpreter can import them.


class Outer:
    class InnerError(Exception):
        pass


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text for you")


def _exit3():
    sys.exit(3)


def _raise(exc):
    def raiser():
        raise exc

    return raiser


# name -> (callable that raises, the exception text it must produce)
EXCEPTION_TEXTS = {
    "message": (_raise(ValueError("boom")), "ValueError: boom"),
    "empty-message": (_raise(ValueError()), "ValueError: "),
    "keyerror-repr": (_raise(KeyError("k")), "KeyError: 'k'"),
    "sys-exit": (_exit3, "SystemExit: 3"),
    "keyboard-interrupt": (_raise(KeyboardInterrupt("stop")), "KeyboardInterrupt: stop"),
    "qualname-not-module": (_raise(Outer.InnerError("x")), "Outer.InnerError: x"),
    "str-raises": (_raise(StrFails()), "StrFails: <exception str() failed>"),
    "non-ascii": (_raise(ValueError("h\u00e9llo \u20ac")), "ValueError: h\u00e9llo \u20ac"),
    "lone-surrogate": (
        _raise(ValueError("a\udc80b\ud800")),
        "ValueError: a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd",
    ),
    "multi-line": (_raise(ValueError("one\ntwo")), "ValueError: one\ntwo"),
}


def raising_worker(item_id, data):
    """Raises the exception named by `data` (a key of EXCEPTION_TEXTS)."""
    EXCEPTION_TEXTS[data.decode()][0]()


# ---- child interpreters --------------------------------------------------------


def child_env(env=None):
    full = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    full["PYTHONPATH"] = os.pathsep.join([here] + [p for p in sys.path if p])
    full.pop("PYTHONWARNINGS", None)
    if env:
        full.update(env)
    return full


# Put in front of every child's code: a bounded wait for the child's own use.
CHILD_PRELUDE = f"""
import time as _time
def wait_for(predicate, bound={BOUND!r}):
    deadline = _time.monotonic() + bound
    while not predicate():
        if _time.monotonic() > deadline:
            raise SystemExit("wait_for: condition not reached within %r s" % bound)
        _time.sleep(0.002)
"""


def run_child(code, timeout=60.0, python=None, env=None):
    """Runs `code` in a fresh interpreter; returns CompletedProcess (bytes).

    The code may use wait_for(predicate). A child that outlives `timeout`
    fails the test (it is killed first).
    """
    python = python or PythonUnderTest(sys.executable)
    try:
        return subprocess.run(
            [python.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)],
            capture_output=True,
            timeout=timeout,
            env=python.env(env),
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(
            f"{python.executable}: child did not exit within {timeout} s\n"
            f"stdout: {e.stdout!r}\nstderr: {e.stderr!r}"
        )


class PythonUnderTest:
    """An interpreter, and the import path through which it finds the
    brask_queue under test: this interpreter's own path (None, for the
    interpreter running the tests), its own installation ([]), or a
    directory that exposes only the package ([overlay])."""

    def __init__(self, executable, path=None):
        self.executable = executable
        self.path = path
        self.version = None

    def env(self, extra=None):
        if self.path is None:
            return child_env(env=extra)
        full = dict(os.environ)
        # Nothing of the test interpreter's site-packages: those may be
        # built for another version.
        here = os.path.dirname(os.path.abspath(__file__))
        full["PYTHONPATH"] = os.pathsep.join([*self.path, here])
        full.pop("PYTHONHOME", None)
        if extra:
            full.update(extra)
        return full

    def __repr__(self):
        return f"python{self.version}"


_PROBE = "import sys, brask_queue._brask_queue; print('%d.%d' % sys.version_info[:2])"


def _probe(python):
    try:
        out = subprocess.run(
            [python.executable, "-c", _PROBE],
            capture_output=True,
            timeout=60,
            env=python.env(),
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    if out.returncode != 0:
        return None
    return out.stdout.decode().strip()


_overlay_dir = None


def _overlay():
    """A directory that holds only the brask_queue package under test."""
    global _overlay_dir
    if _overlay_dir is None:
        import brask_queue

        pkg = os.path.dirname(os.path.abspath(brask_queue.__file__))
        _overlay_dir = tempfile.mkdtemp(prefix="brask-overlay-")
        os.symlink(pkg, os.path.join(_overlay_dir, "brask_queue"))
    return _overlay_dir


def _candidates():
    """(executable, trusted): trusted ones are run with their own
    installation of brask_queue, the others with the package under test."""
    listed = [p for p in os.environ.get("BRASK_EXIT_PYTHONS", "").split(os.pathsep) if p]
    for exe in [*listed, sys.executable]:
        yield exe, True
    for interpreter in pythons.find():
        yield interpreter.executable, False


@functools.lru_cache(maxsize=None)
def interpreters():
    """One interpreter per CPython version (3.8 on) that can import the
    brask_queue: the interpreters listed in BRASK_EXIT_PYTHONS (venvs with the
    package installed) and the one running the tests as they are, any other
    CPython found on the machine through a path entry that exposes only the
    package under test (the extension is abi3, so one build serves all)."""
    by_version = {}
    tried = set()
    for exe, trusted in _candidates():
        if exe in tried:
            continue
        tried.add(exe)
        if not trusted:
            # Whatever it may have installed, it runs the package under test.
            py = PythonUnderTest(exe, [_overlay()])
        else:
            py = PythonUnderTest(exe, None if exe == sys.executable else [])
        version = _probe(py)
        if version is None or version in by_version:
            continue
        major, minor = (int(x) for x in version.split("."))
        if (major, minor) < (3, 8):
            continue
        py.version = version
        by_version[version] = py
    return [by_version[v] for v in sorted(by_version, key=lambda v: tuple(map(int, v.split("."))))]
