"""What the Python tests share.

The one bound on every wait; worker callables that record and may hold their
calls; bounded helper threads and polls; probes of a queue's borrow state and
of a thread's kernel state; the queue's messages; child interpreters.

Everything that can block takes a bound, so a fault fails a test instead of
hanging the suite. Child interpreters import this module too (the tests'
folder is on their import path), on every CPython from 3.8 on: nothing here
imports pytest or brask_queue until it is needed.
"""

import functools
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# tools/sanitize-extension.sh sets this for its run of the suite (and the
# interpreters the tests start inherit it).
UNDER_SANITIZER = bool(os.environ.get("BRASK_UNDER_SANITIZER"))

# Seconds: how long any single wait of the tests may take (a worker's call, a
# result, a thread's end, one step of a child). Far beyond what a healthy run
# needs on a loaded two-core machine; reaching it means something hung. The
# sanitizers slow everything down several times over, so their run allows
# twice as long. Waits made of several such steps (a whole child interpreter)
# take a multiple of it.
BOUND = 60.0 if UNDER_SANITIZER else 30.0


def fail(message):
    """Fails the running test, or, in a child interpreter, the child."""
    pytest = sys.modules.get("pytest")
    if pytest is not None:
        pytest.fail(message)
    raise AssertionError(message)


# ---- the queue's messages --------------------------------------------------------

NOT_STARTED_FULL = "Failed to send item: the queue is not started and its buffer is full"
DISCONNECTED = "Failed to send item: sending on a disconnected channel"
NO_WORKER = "Failed to receive result: no running worker can produce a result"
ALREADY_STARTED = "Queue already started"
ALREADY_BORROWED = "Already borrowed"
MUTABLY_BORROWED = "Already mutably borrowed"
EXTRACT = "Failed to extract result: expected bytes or string, got "
RING_TOO_LARGE = "channel capacity too large for the address range"
BAD_TIMEOUT = "'timeout' must be a non-negative number"

# The methods of PyAsyncQueue that take no argument.
NO_ARGUMENT_METHODS = [
    "get_mode",
    "active_workers",
    "total_pushed",
    "total_processed",
    "total_errors",
    "get_stats",
    "get",
    "get_blocking",
]


def case_id(value):
    """A test id for a parametrized value: its repr without the object's address.

    Workers of a parallel run (pytest-xdist) each collect the suite and must
    arrive at the same ids; an address differs from process to process.
    """
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(value))


# ---- bounded waits and helper threads ---------------------------------------------


def wait_for(predicate, timeout=BOUND):
    """Polls predicate() until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            fail(f"condition not reached within {timeout} s")
        time.sleep(0.002)


class Call:
    """Runs fn(*args) on a daemon helper thread at once; join() returns what
    it returned or raises what it raised."""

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

    def parked(self):
        """True while the call sleeps in the kernel (see parked())."""
        return parked(self._thread.native_id)

    def join(self, timeout=BOUND):
        """The call's value; fails the test if it runs past `timeout` s."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            fail(f"{self._fn!r} did not return within {timeout} s")
        if self._error is not None:
            raise self._error
        return self._value


def bounded(fn, *args, timeout=BOUND):
    """fn(*args), on a helper thread so that a call that should not wait
    cannot hang the test."""
    return Call(fn, *args).join(timeout)


def drain(queue, n):
    """Takes n results with get_blocking, each bounded."""
    return [Call(queue.get_blocking).join() for _ in range(n)]


# ---- probes ---------------------------------------------------------------------


def borrowed(queue):
    """True while some call holds a borrow of `queue` across a wait (a push or a
    get_blocking that waits with the interpreter lock released). The queue must
    be started, so that a start that is not refused for the borrow is refused
    as a second start and changes nothing."""
    try:
        queue.start(None, 1)
    except RuntimeError as e:
        assert e.args == (ALREADY_BORROWED,), e.args
        return True
    except TypeError as e:
        assert e.args == (ALREADY_STARTED,), e.args
        return False
    fail("a started queue accepted another start")


def native_threads():
    """Threads of this process, native ones included (threading sees only its own)."""
    return len(os.listdir("/proc/self/task"))


def thread_ids():
    """Kernel ids of this process's threads."""
    return {int(t) for t in os.listdir("/proc/self/task")}


def parked(native_id):
    """True while thread `native_id` of this process sleeps in the kernel on a
    futex: a waiting channel, event or lock, not a thread that runs or spins.

    That a waiter is parked is what makes its wake-up worth testing: one that
    has not got there yet finds the change on its own."""
    task = f"/proc/self/task/{native_id}"
    try:
        with open(task + "/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        with open(task + "/wchan") as f:
            wchan = f.read()
    except OSError:  # the thread has ended
        return False
    # wchan reads "0" where the kernel does not say; the state alone then.
    return state == "S" and ("futex" in wchan or wchan in ("", "0"))


# ---- worker callables ------------------------------------------------------------


class Recorder:
    """A worker of PyAsyncQueue, fn(item_id, data), that records every call.

    Returns `result`, or the data when no result is given, so that the same
    object serves start and start_with_results. A held recorder keeps every
    call waiting until release(); a call never waits longer than BOUND, so a
    forgotten release cannot keep a worker thread stuck for good.
    """

    def __init__(self, result=None, held=False):
        self._lock = threading.Lock()
        self._go = threading.Event()
        if not held:
            self._go.set()
        self._result = result
        self.calls = []  # the arguments of each call, in call order
        self.threads = set()  # threading.get_ident() of each calling thread
        self.native_ids = []  # kernel ids of the calling threads, in call order
        self.in_progress = 0
        self.max_in_progress = 0

    def __call__(self, item_id, data):
        self._enter((item_id, data))
        return data if self._result is None else self._result

    def _enter(self, call):
        with self._lock:
            self.calls.append(call)
            self.threads.add(threading.get_ident())
            self.native_ids.append(threading.get_native_id())
            self.in_progress += 1
            self.max_in_progress = max(self.max_in_progress, self.in_progress)
        try:
            self._go.wait(BOUND)
        finally:
            with self._lock:
                self.in_progress -= 1

    def release(self):
        self._go.set()

    def count(self):
        with self._lock:
            return len(self.calls)

    def ids(self):
        with self._lock:
            return [i for i, _ in self.calls]


class Blocker(Recorder):
    """A Recorder that holds every call until release() and returns `result`."""

    def __init__(self, result=b"ok"):
        super().__init__(result, held=True)


class Held(Recorder):
    """fn(data) for WorkQueue and map: records each item in `calls` and holds
    it until release(); returns the data upper-cased."""

    def __init__(self):
        super().__init__(held=True)

    def __call__(self, data):
        self._enter(data)
        return data.upper()


def blocked_queue(capacity=1):
    """A started SEQUENTIAL queue whose Blocker holds item 1, with `capacity`
    more items filling its buffer: the next push waits until the worker is
    released. Returns (queue, worker). Each of those pushes is bounded:
    none of them may wait."""
    from brask_queue import PyAsyncQueue

    q = PyAsyncQueue(0, capacity)
    worker = Blocker()
    q.start(worker, 1)
    bounded(q.push, b"1")
    wait_for(lambda: worker.count() == 1)
    for n in range(capacity):
        bounded(q.push, b"%d" % (n + 2))
    return q, worker


# ---- odd arguments -----------------------------------------------------------------


class Index:
    """Not an int, but convertible through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaises:
    """__index__ raises `exc`, or what `exc()` makes when it is no exception;
    the last exception raised stays in `raised`, for identity checks."""

    def __init__(self, exc):
        self.exc = exc
        self.raised = None

    def __index__(self):
        self.raised = self.exc if isinstance(self.exc, BaseException) else self.exc()
        raise self.raised

    def __repr__(self):
        return f"IndexRaises({self.exc!r})"


def nameless(error):
    """An object whose type raises `error` when asked for its __qualname__."""

    class NoNameMeta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise error("no name")
            return super().__getattribute__(name)

    return NoNameMeta("NoName", (), {})()


# ---- exception texts ---------------------------------------------------------------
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


# ---- child interpreters --------------------------------------------------------------


def child_env(env=None):
    """The environment of a child of this interpreter: its import path (this
    folder first, so that the child can import this module and the tests),
    no warning options of the caller's, and `env` on top."""
    full = dict(os.environ)
    full["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    full.pop("PYTHONWARNINGS", None)
    if env:
        full.update(env)
    return full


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
            return child_env(extra)
        full = dict(os.environ)
        # Nothing of the test interpreter's site-packages: those may be
        # built for another version.
        full["PYTHONPATH"] = os.pathsep.join([*self.path, HERE])
        full.pop("PYTHONHOME", None)
        full.pop("PYTHONWARNINGS", None)
        if extra:
            full.update(extra)
        return full

    def __repr__(self):
        return f"python{self.version}"


THIS_PYTHON = PythonUnderTest(sys.executable)


def spawn_child(code, python=None, env=None, **popen):
    """Starts a fresh interpreter on `code` (source text, dedented, or the
    path of a script), with pipes for its output. The child imports the
    brask_queue under test (see PythonUnderTest) and this module."""
    python = python or THIS_PYTHON
    if isinstance(python, CPython):
        python = python.resolve()
    if isinstance(code, os.PathLike):
        argv = [python.executable, os.fspath(code)]
    else:
        argv = [python.executable, "-c", textwrap.dedent(code)]
    return subprocess.Popen(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=python.env(env),
        **popen,
    )


def finish_child(child, timeout):
    """(returncode, stdout, stderr) of a spawned child; None in place of the
    status if it outlived `timeout` seconds (it is killed)."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return None, out, err
    return child.returncode, out, err


def run_child(code, timeout=BOUND * 2, python=None, env=None, **popen):
    """Runs `code` as spawn_child does and returns its CompletedProcess
    (bytes). A child that outlives `timeout` seconds is killed and fails the
    test, with what it wrote."""
    child = spawn_child(code, python, env, **popen)
    status, out, err = finish_child(child, timeout)
    if status is None:
        fail(
            f"{child.args[0]}: child did not exit within {timeout} s\n"
            f"stdout: {out[-4000:]!r}\nstderr: {err[-4000:]!r}"
        )
    return subprocess.CompletedProcess(child.args, status, out, err)


# ---- the machine's CPythons ------------------------------------------------------------


def _load_tool(name):
    """A module of the checkout's tools/ folder, loaded without touching sys.path."""
    path = os.path.join(HERE, "..", "..", "tools", name + ".py")
    spec = importlib.util.spec_from_file_location("brask_tools_" + name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_PROBE = "import sys, brask_queue._brask_queue; print('%d.%d' % sys.version_info[:2])"


def _version_of(python):
    """The "3.N" of an interpreter that can import brask_queue, else None."""
    try:
        child = spawn_child(_PROBE, python)
    except OSError:
        return None
    status, out, _ = finish_child(child, BOUND * 2)
    if status != 0:
        return None
    return out.decode().strip()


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


class CPython:
    """One CPython version (3.8 on) that tests run children on, and the
    interpreters that may stand for it, best first. Which of them can import
    the brask_queue under test is learnt at the first child (resolve()), not
    while the tests are collected: every pytest-xdist process collects them."""

    def __init__(self, version):
        self.version = version
        self.candidates = []  # (executable, trusted)
        self._resolved = None

    def resolve(self):
        """The first candidate that imports brask_queue; skips the test if none does."""
        if self._resolved is None:
            self._resolved = False
            for exe, trusted in self.candidates:
                if not trusted:
                    # Whatever it may have installed, it runs the package under test.
                    py = PythonUnderTest(exe, [_overlay()])
                else:
                    py = PythonUnderTest(exe, None if exe == sys.executable else [])
                if _version_of(py) == self.version:
                    py.version = self.version
                    self._resolved = py
                    break
        if not self._resolved:
            import pytest

            pytest.skip(f"no CPython {self.version} here can import this brask_queue")
        return self._resolved

    def __repr__(self):
        return f"python{self.version}"


def _candidates():
    """(executable, trusted, "3.N"): trusted ones are run with their own
    installation of brask_queue, the others with the package under test."""
    pythons = _load_tool("pythons")
    listed = [p for p in os.environ.get("BRASK_EXIT_PYTHONS", "").split(os.pathsep) if p]
    for exe in listed:
        version = pythons.probe(exe)
        if version is not None:
            yield exe, True, "%d.%d" % version[:2]
    yield sys.executable, True, "%d.%d" % sys.version_info[:2]
    if os.environ.get("BRASK_OTHER_PYTHONS", "1") == "0":
        return
    # The one way to find the machine's CPythons, shared with noxfile.py and tools/.
    for interpreter in pythons.find():
        yield interpreter.executable, False, interpreter.minor


@functools.lru_cache(maxsize=None)
def interpreters():
    """One CPython per version (3.8 on), oldest first: the interpreters listed
    in BRASK_EXIT_PYTHONS (venvs with the package installed) and the one
    running the tests as they are, any other CPython found on the machine
    through a path entry that exposes only the package under test (the
    extension is abi3, so one build serves all). BRASK_OTHER_PYTHONS=0 leaves
    out the machine's others: a run of the suite that another run sweeps
    across every CPython already."""
    by_version = {}
    for exe, trusted, version in _candidates():
        major, minor = (int(x) for x in version.split("."))
        if (major, minor) < (3, 8):
            continue
        python = by_version.setdefault(version, CPython(version))
        if exe not in (e for e, _ in python.candidates):
            python.candidates.append((exe, trusted))
    return [by_version[v] for v in sorted(by_version, key=lambda v: tuple(map(int, v.split("."))))]
