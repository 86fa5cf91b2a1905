"""Build once, test everywhere.

    nox                      # wheel, then tests on every CPython found, typing, lint
    nox -s tests-3.12        # the test suite on one version (builds the wheel first)
    nox -s sanitizers        # the engine's C++ tests under TSan and ASan+UBSan
    nox -s tests -- -k exit  # arguments after -- go to pytest

The `wheel` session builds the one abi3 wheel into build/nox-dist/; every
`tests` session installs that same file into a fresh environment. CPython
versions that pyenv installed are found even when they are not on PATH; a
version that cannot be found is skipped.
"""

from __future__ import annotations

import glob
import os
import shutil
import zipfile
from pathlib import Path

import nox

nox.needs_version = ">=2024.4.15"
nox.options.default_venv_backend = "venv"
nox.options.sessions = ["wheel", "tests", "typing", "lint"]
# A missing interpreter skips its session, on CI too.
nox.options.error_on_missing_interpreters = False
if hasattr(nox.options, "download_python"):
    nox.options.download_python = "never"

ROOT = Path(__file__).resolve().parent
DIST = ROOT / "build" / "nox-dist"
PYTHONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14"]
# The stubs must hold for the oldest supported version and a current one.
TYPING_PYTHONS = ["3.8", "3.13"]
CPP_DIRS = ["src", "tests/cpp"]
CPP_SUFFIXES = (".h", ".hpp", ".cc", ".cpp")


def _expose_pyenv_interpreters() -> None:
    """Puts pyenv's pythonX.Y executables first on PATH, and nothing else.

    pyenv's shims answer for every version but fail for those not selected,
    and a whole versions/*/bin directory would also bring in that version's
    cmake, ninja and scripts; links to the interpreters alone avoid both.
    """
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    links = ROOT / ".nox" / "pythons"
    found = False
    for version in PYTHONS:
        candidates = sorted(glob.glob(str(pyenv_root / "versions" / f"{version}.*" / "bin")))
        for bin_dir in reversed(candidates):  # the highest patch release
            exe = Path(bin_dir) / f"python{version}"
            if exe.is_file() and os.access(exe, os.X_OK):
                links.mkdir(parents=True, exist_ok=True)
                link = links / exe.name
                if link.is_symlink() or link.exists():
                    link.unlink()
                link.symlink_to(exe)
                found = True
                break
    if found:
        os.environ["PATH"] = os.pathsep.join([str(links), os.environ.get("PATH", "")])


_expose_pyenv_interpreters()


def _the_wheel(session: nox.Session) -> Path:
    wheels = sorted(DIST.glob("brask_queue-*.whl"))
    if len(wheels) != 1:
        session.error(f"expected one wheel in {DIST}, found {len(wheels)}: run `nox -s wheel`")
    return wheels[0]


@nox.session
def wheel(session: nox.Session) -> None:
    """Builds the abi3 wheel once and audits it."""
    shutil.rmtree(DIST, ignore_errors=True)
    session.install("build", "abi3audit")
    session.run("python", "-m", "build", "--wheel", "--outdir", str(DIST), str(ROOT))
    built = _the_wheel(session)
    if "-cp38-abi3-" not in built.name:
        session.error(f"{built.name} is not tagged cp38-abi3")
    session.run("abi3audit", "--strict", "--report", str(built))
    names = set(zipfile.ZipFile(built).namelist())
    for needed in (
        "py.typed",
        "__init__.pyi",
        "_brask_queue.pyi",
        "_workqueue.pyi",
        "workqueue.py",
    ):
        if f"brask_queue/{needed}" not in names:
            session.error(f"{built.name} lacks brask_queue/{needed}")
    session.log(f"built {built.name}")


@nox.session(python=PYTHONS, requires=["wheel"])
def tests(session: nox.Session) -> None:
    """Installs the one wheel into a fresh environment and runs the Python tests."""
    built = _the_wheel(session)
    session.install(f"{built}[test]")
    # The tests must exercise the installed wheel, not anything in the checkout.
    session.run(
        "python",
        "-c",
        "import brask_queue, sys; assert brask_queue.__file__.startswith(sys.prefix), "
        "brask_queue.__file__",
    )
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", *session.posargs)


@nox.session(python=TYPING_PYTHONS, requires=["wheel"])
def typing(session: nox.Session) -> None:
    """stubtest against the built module, and mypy --strict on the examples."""
    session.install(f"{_the_wheel(session)}[test,typing]")
    # stubtest runs outside the checkout, so that mypy sees the installed
    # package only, and not a second copy of it inside .nox/.
    with session.chdir(session.create_tmp()):
        session.run(
            "python", "-m", "mypy.stubtest",
            "--mypy-config-file", str(ROOT / "pyproject.toml"),
            "--allowlist", str(ROOT / "tests" / "python" / "stubtest_allowlist.txt"),
            "--ignore-unused-allowlist",
            "brask_queue",
        )  # fmt: skip
    session.run("python", "-m", "mypy", "--strict", "examples")
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", "tests/python/test_typing.py")


@nox.session
def lint(session: nox.Session) -> None:
    """ruff (lint and format) on the Python sources, clang-format on the C++ ones."""
    # Formatters change their output between releases: one version for all.
    session.install("ruff==0.17.7")
    clang_format = shutil.which("clang-format")
    if clang_format is None:
        session.error("clang-format not found: install Debian's clang-format package")
    cpp_files = sorted(
        str(p.relative_to(ROOT))
        for d in CPP_DIRS
        for p in (ROOT / d).rglob("*")
        if p.suffix in CPP_SUFFIXES
    )
    session.run(clang_format, "--version", external=True)
    # ruff skips what .gitignore names (build trees, environments).
    checks = {
        "ruff check": ["ruff", "check", str(ROOT)],
        "ruff format": ["ruff", "format", "--check", "--diff", str(ROOT)],
        "clang-format": [clang_format, "--dry-run", "--Werror", *cpp_files],
    }
    # Every check runs, so that one run lists every problem.
    failed = []
    for name, command in checks.items():
        try:
            session.run(*command, external=True)
        except nox.command.CommandFailed:
            failed.append(name)
    if failed:
        session.error("failed: " + ", ".join(failed))


@nox.session(python=False)
@nox.parametrize("sanitizer", ["thread", "address,undefined"])
def sanitizers(session: nox.Session, sanitizer: str) -> None:
    """The engine's C++ tests built with a sanitizer; any report fails them."""
    build = ROOT / "build" / f"sanitize-{sanitizer.replace(',', '-')}"
    jobs = str(len(os.sched_getaffinity(0)))
    env = {
        "TSAN_OPTIONS": "halt_on_error=1 second_deadlock_stack=1",
        "ASAN_OPTIONS": "halt_on_error=1 detect_leaks=1 strict_string_checks=1",
        "UBSAN_OPTIONS": "halt_on_error=1 print_stacktrace=1",
    }
    session.run(
        "cmake", "-S", str(ROOT), "-B", str(build),
        "-DBRASK_BUILD_EXTENSION=OFF", "-DBRASK_BUILD_TESTS=ON",
        f"-DBRASK_SANITIZE={sanitizer}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        external=True,
    )  # fmt: skip
    session.run("cmake", "--build", str(build), "-j", jobs, external=True)
    session.run(
        "ctest", "--test-dir", str(build), "--output-on-failure", "--no-tests=error", "-j", jobs,
        env=env, external=True,
    )  # fmt: skip
