"""The CPythons of this machine, 3.8 on: one per minor version, its highest patch release.

    python3 tools/pythons.py     # one "VERSION EXECUTABLE" line each, oldest first

Looked for in pyenv's installs (PYENV_ROOT, default ~/.pyenv; found even when
pyenv has not selected them), /usr/bin, /usr/local/bin and as python3.N on PATH.
Each candidate is run once to learn what it is, so a broken link or another
implementation is left out; pyenv's shims are skipped (they stand for the
installs, and fail for versions that pyenv has not selected).
noxfile.py, tests/python/interpreters.py and tools/exit-stress.sh all ask here;
the Python ones import it as `pythons`, with tools/ first on sys.path.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
from typing import NamedTuple

MINIMUM = (3, 8)
# Far beyond what starting an interpreter takes; a hung candidate is skipped.
PROBE_TIMEOUT = 30
_PROBE = "import sys; print(sys.implementation.name, *sys.version_info[:3])"
_NAME = re.compile(r"python3\.\d+$")


class Interpreter(NamedTuple):
    version: tuple[int, int, int]
    executable: str

    @property
    def minor(self) -> str:
        return "%d.%d" % self.version[:2]


def pyenv_root() -> str:
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def _candidates() -> list[str]:
    found: list[str] = []
    for pattern in (
        os.path.join(pyenv_root(), "versions", "*", "bin", "python3.*"),
        "/usr/bin/python3.*",
        "/usr/local/bin/python3.*",
    ):
        found.extend(sorted(glob.glob(pattern)))
    found.extend(filter(None, (shutil.which(f"python3.{m}") for m in range(MINIMUM[1], 20))))
    # pyenv's shims stand for the installs already listed, and are slow to run.
    shims = os.path.join(pyenv_root(), "shims")
    return [
        exe
        for exe in found
        if _NAME.search(exe) and os.path.dirname(exe) != shims and os.access(exe, os.X_OK)
    ]


def _start(executable: str) -> subprocess.Popen[bytes] | None:
    try:
        return subprocess.Popen(
            [executable, "-c", _PROBE],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
    except OSError:
        return None


def _answer(child: subprocess.Popen[bytes] | None) -> tuple[int, int, int] | None:
    if child is None:
        return None
    try:
        out, _ = child.communicate(timeout=PROBE_TIMEOUT)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return None
    fields = out.decode(errors="replace").split()
    if child.returncode != 0 or len(fields) != 4 or fields[0] != "cpython":
        return None
    major, minor, micro = (int(f) for f in fields[1:])
    return major, minor, micro


def probe(executable: str) -> tuple[int, int, int] | None:
    """The version of a CPython executable; None for anything else."""
    return _answer(_start(executable))


def find() -> list[Interpreter]:
    """One interpreter per minor version from 3.8 on, oldest first."""
    unique: dict[str, str] = {}
    for exe in _candidates():
        unique.setdefault(os.path.realpath(exe), exe)
    # All at once: the tests look here while they are collected, on a
    # loaded machine, and each start of an interpreter is mostly waiting.
    started = [(exe, _start(exe)) for exe in unique.values()]
    best: dict[tuple[int, int], Interpreter] = {}
    for exe, child in started:
        version = _answer(child)
        if version is None or version[:2] < MINIMUM:
            continue
        known = best.get(version[:2])
        if known is None or version > known.version:
            best[version[:2]] = Interpreter(version, exe)
    return [best[k] for k in sorted(best)]


def main() -> int:
    found = find()
    for interpreter in found:
        print("%d.%d.%d" % interpreter.version, interpreter.executable)
    if not found:
        print("no CPython %d.%d or later found" % MINIMUM, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
