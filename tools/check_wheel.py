"""Checks a built wheel: its tags, the files it must carry, and what each of its
extension modules exports.

    python tools/check_wheel.py WHEEL [--platform manylinux_2_17_x86_64]

Every extension module may export its initialisation function (PyInit_NAME)
and nothing else: the C++ runtime linked into it must not bind to another
extension's copy. Needs nm (binutils). Exits non-zero and lists every problem.
"""

from __future__ import annotations

import argparse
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
    "_brask_queue.abi3.so",
    "_workqueue.pyi",
    "_workqueue.abi3.so",
    "workqueue.py",
)


def exported_symbols(nm: str, library: Path) -> set[str]:
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(library)], capture_output=True, timeout=120, check=True
    )
    return {line.split()[-1] for line in out.stdout.decode().splitlines() if line.strip()}


def check(wheel: Path, platform: str | None) -> list[str]:
    problems = []
    # name-version-python-abi-platform.whl; a platform may hold several tags.
    _, _, python_tag, abi_tag, platform_tags = wheel.name[: -len(".whl")].split("-")
    if (python_tag, abi_tag) != ("cp38", "abi3"):
        problems.append(f"tagged {python_tag}-{abi_tag}, not cp38-abi3")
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
    args = parser.parse_args()
    problems = check(args.wheel, args.platform)
    for problem in problems:
        print(f"{args.wheel.name}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{args.wheel.name}: tags, files and exported symbols as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
