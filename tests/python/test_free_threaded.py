"""On a free-threaded CPython: the package's own build keeps the interpreter
lock off, and the abi3 build refuses to load rather than run corrupted.

BRASK_ABI3_WHEEL names an abi3 wheel of the package for the second check
(nox's free_threaded session passes the one that the wheel session built).
"""

import os
import zipfile

import pytest

from children import run_child
from interpreters import FREE_THREADED

pytestmark = pytest.mark.skipif(
    not FREE_THREADED, reason="an interpreter with a lock: nothing to keep off"
)

MODULES = ["_brask_queue", "_workqueue"]
ABI3_WHEEL = os.environ.get("BRASK_ABI3_WHEEL")
REFUSAL = (
    "brask_queue.{name} is the abi3 build, for CPython with the interpreter lock, and cannot"
    " run on a free-threaded CPython: install brask_queue with this interpreter's pip, which"
    " builds the free-threaded extension"
)


def test_importing_both_modules_leaves_the_lock_off():
    # PYTHON_GIL=0 would keep the lock off whatever the modules declare; an
    # empty value counts as unset. A module without the declaration turns
    # the lock on, with a RuntimeWarning that -W error makes an ImportError.
    proc = run_child(
        """
        import sys
        import brask_queue, brask_queue._brask_queue, brask_queue._workqueue
        q = brask_queue.PyAsyncQueue()
        print(sys._is_gil_enabled())
        """,
        env={"PYTHON_GIL": "", "PYTHONWARNINGS": "error::RuntimeWarning"},
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"False\n", b"")


@pytest.fixture(scope="module")
def abi3_package(tmp_path_factory):
    """The abi3 wheel unpacked: a folder with its brask_queue package in it."""
    if not ABI3_WHEEL:
        pytest.skip("BRASK_ABI3_WHEEL names no abi3 wheel")
    root = tmp_path_factory.mktemp("abi3")
    with zipfile.ZipFile(ABI3_WHEEL) as wheel:
        wheel.extractall(root)
    assert sorted(p.name for p in (root / "brask_queue").glob("*.so")) == [
        f"{name}.abi3.so" for name in MODULES
    ]
    return root


@pytest.mark.parametrize("name", MODULES)
def test_an_abi3_module_loaded_by_hand_refuses_to_run(abi3_package, name):
    # A free-threaded CPython still looks for .abi3.so files, so a copied
    # tree or a shared PYTHONPATH is enough to reach the module's init.
    proc = run_child(
        f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader(
            "brask_queue.{name}", {str(abi3_package / "brask_queue" / f"{name}.abi3.so")!r})
        try:
            importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        except ImportError as e:
            print(e)
        """,
    )
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.decode() == REFUSAL.format(name=name) + "\n"


def test_an_abi3_package_first_on_the_path_fails_its_import(abi3_package):
    proc = run_child(
        f"""
        import sys
        sys.path.insert(0, {str(abi3_package)!r})
        try:
            import brask_queue
        except ImportError as e:
            print(e)
        """,
    )
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.decode() == REFUSAL.format(name="_brask_queue") + "\n"
