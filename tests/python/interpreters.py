"""The machine's CPythons, 3.8 on, each set up to run the brask_queue under test;
and what kind of CPython runs the tests."""

import functools
import os
import sys
import sysconfig
import tempfile

from children import HERE, PythonUnderTest, finish_child, spawn_child
from waits import BOUND

# tools/pythons.py is the one way to find the machine's CPythons, shared with
# noxfile.py and tools/exit-stress.sh; it is imported from there as noxfile.py does.
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "tools")))
import pythons  # noqa: E402

# A free-threaded CPython (3.13t on), whose lock may still be turned on.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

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
    listed = [p for p in os.environ.get("BRASK_EXIT_PYTHONS", "").split(os.pathsep) if p]
    for exe in listed:
        version = pythons.probe(exe)
        if version is not None:
            yield exe, True, "%d.%d" % version[:2]
    yield sys.executable, True, "%d.%d" % sys.version_info[:2]
    if os.environ.get("BRASK_OTHER_PYTHONS", "1") == "0":
        return
    for interpreter in pythons.find():
        yield interpreter.executable, False, interpreter.minor


@functools.lru_cache(maxsize=None)
def interpreters():
    """One CPython per version (3.8 on), oldest first: the interpreters listed
    in BRASK_EXIT_PYTHONS (venvs with the package installed) and the one
    running the tests as they are, any other CPython found on the machine
    through a path entry that exposes only the package under test (the
    extension is abi3, so one build serves all). BRASK_OTHER_PYTHONS=0 leaves
    out the machine's others: a run of the suite that another run covers on
    each of them."""
    by_version = {}
    for exe, trusted, version in _candidates():
        major, minor = (int(x) for x in version.split("."))
        if (major, minor) < (3, 8):
            continue
        python = by_version.setdefault(version, CPython(version))
        if exe not in (e for e, _ in python.candidates):
            python.candidates.append((exe, trusted))
    return [by_version[v] for v in sorted(by_version, key=lambda v: tuple(map(int, v.split("."))))]
