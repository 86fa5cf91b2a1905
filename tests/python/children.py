"""Child interpreters: their environment, and starting, finishing and
running them within a bound.

Child interpreters import this module too (the tests' folder is on their
import path), on every CPython from 3.8 on.
"""

import os
import subprocess
import sys
import textwrap

from waits import BOUND, fail

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env(env=None):
    """The environment of a child of this interpreter: its import path (this
    folder first, so that the child can import the tests' modules), no warning
    options of the caller's, and `env` on top."""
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
    brask_queue under test (see PythonUnderTest) and the tests' modules."""
    python = python or THIS_PYTHON
    # An interpreters.CPython: which interpreter stands for its version is
    # learnt at its first child.
    resolve = getattr(python, "resolve", None)
    if resolve is not None:
        python = resolve()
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
