"""Checks a built wheel: its tags, the files it must carry, and what each of its
extension modules exports.

    python tools/check_wheel.py WHEEL [--platform manylinux_2_17_x86_64]
    python tools/check_wheel.py WHEEL --free-threaded   # a cp3XXt wheel

Without --free-threaded the wheel must be the one abi3 wheel (cp38-abi3, modules
named NAME.abi3.so); with it, the build for one free-threaded CPython
(cp3XX-cp3XXt, modules named NAME.cpython-3XXt-ARCH-linux-gnu.so).

Every extension module may export its initialisation function (PyInit_NAME)
and nothing else: the C++ runtime linked into it must not bind to another
extension's copy. Needs nm (binutils). Exits non-zero and lists every problem.
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path, PurePosixPath

PACKAGE = "brask_queue"
REQUIRED = (
    "py.typed",
    "__init__.py",
    "_brask_queue.pyi",
    "_workqueue.pyi",
    "workqueue.py",
)
MODULES = ("_brask_queue", "_workqueue")
# cp313t and later: a free-threaded CPython has no stable ABI before 3.15.
FREE_THREADED_ABI = re.compile(r"cp3(\d+)t")


def exported_symbols(nm: str, library: Path) -> set[str]:
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(library)], capture_output=True, timeout=120, check=True
    )
    return {line.split()[-1] for line in out.stdout.decode().splitlines() if line.strip()}


def module_pattern(python_tag: str, abi_tag: str, free_threaded: bool) -> tuple[str, str]:
    """The pattern that the extension modules' file names must match after
    their NAME, and what is wrong with the tags ("" if nothing)."""
    if not free_threaded:
        wrong = (python_tag, abi_tag) != ("cp38", "abi3")
        return r"\.abi3\.so", f"tagged {python_tag}-{abi_tag}, not cp38-abi3" if wrong else ""
    match = FREE_THREADED_ABI.fullmatch(abi_tag)
    if match is None or int(match.group(1)) < 13 or python_tag != abi_tag[:-1]:
        wrong_tags = f"tagged {python_tag}-{abi_tag}, not cp3XX-cp3XXt of 3.13 or later"
        return r"\.cpython-3\d+t-[a-z0-9_]+-linux-gnu\.so", wrong_tags
    return rf"\.cpython-3{match.group(1)}t-[a-z0-9_]+-linux-gnu\.so", ""


def check(wheel: Path, platform: str | None, free_threaded: bool = False) -> list[str]:
    problems = []
    # name-version-python-abi-platform.whl; a platform may hold several tags.
    _, _, python_tag, abi_tag, platform_tags = wheel.name[: -len(".whl")].split("-")
    suffix, wrong_tags = module_pattern(python_tag, abi_tag, free_threaded)
    if wrong_tags:
        problems.append(wrong_tags)
    if platform is not None and platform not in platform_tags.split("."):
        problems.append(f"platform tags {platform_tags} lack {platform}")

    nm = shutil.which("nm")
    if nm is None:
        return [*problems, "nm not found (Debian: apt-get install binutils)"]
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        for needed in REQUIRED:
            if f"{PACKAGE}/{needed}" not in names:
                problems.append(f"lacks {PACKAGE}/{needed}")
        if not any(PurePosixPath(n).name == "LICENSE" and ".dist-info/" in n for n in names):
            problems.append("lacks the LICENSE in its .dist-info")
        modules = [n for n in names if n.endswith(".so")]
        for module in MODULES:
            pattern = re.compile(rf"{PACKAGE}/{module}{suffix}")
            if not any(pattern.fullmatch(n) for n in modules):
                problems.append(f"lacks {PACKAGE}/{module}, or has it under another name")
        if len(modules) != len(MODULES):
            problems.append(f"carries {len(modules)} extension modules: {', '.join(modules)}")
        with tempfile.TemporaryDirectory() as tmp:
            for member in modules:
                library = Path(archive.extract(member, tmp))
                wanted = {"PyInit_" + library.name.split(".")[0]}
                symbols = exported_symbols(nm, library)
                if symbols != wanted:
                    extra = ", ".join(sorted(symbols - wanted)[:10]) or "none"
                    problems.append(
                        f"{member} exports {len(symbols)} symbols, not only {wanted}: {extra}"
                    )
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--platform", help="a platform tag that the file name must carry")
    parser.add_argument(
        "--free-threaded", action="store_true", help="the wheel of a free-threaded CPython"
    )
    args = parser.parse_args()
    problems = check(args.wheel, args.platform, args.free_threaded)
    for problem in problems:
        print(f"{args.wheel.name}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{args.wheel.name}: tags, files and exported symbols as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
