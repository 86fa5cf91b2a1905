"""The shipped type information: stubs, py.typed, the package's names.

The stub-versus-module comparison itself is mypy's stubtest (run by the nox
`typing` session); these tests cover what stubtest does not look at, and,
where mypy is installed, that the stubs make mypy accept correct programs
and reject wrong ones.
"""

import ast
import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import brask_queue
from brask_queue import _brask_queue

PACKAGE_DIR = Path(brask_queue.__file__).parent
PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
STUBTEST_ALLOWLIST = Path(__file__).resolve().with_name("stubtest_allowlist.txt")
STUB = PACKAGE_DIR / "_brask_queue.pyi"


def _stub_docs(path):
    """{qualified name: docstring} for the module, its classes and their defs."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    docs = {"": ast.get_docstring(tree) or ""}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            docs[node.name] = ast.get_docstring(node) or ""
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    docs[f"{node.name}.{item.name}"] = ast.get_docstring(item) or ""
    return docs


def _runtime_docs():
    docs = {"": _brask_queue.__doc__}
    for cls_name in _brask_queue.__all__:
        cls = getattr(_brask_queue, cls_name)
        docs[cls_name] = cls.__doc__
        for name, member in vars(cls).items():
            if not name.startswith("__"):
                docs[f"{cls_name}.{name}"] = member.__doc__ or ""
    return docs


@pytest.mark.parametrize("name", ["py.typed", "_brask_queue.pyi", "__init__.pyi"])
def test_type_information_is_installed_with_the_module(name):
    assert (PACKAGE_DIR / name).is_file()


def test_stub_docstrings_are_the_runtime_docstrings():
    stub = _stub_docs(STUB)
    stub = {k: v for k, v in stub.items() if not k.rpartition(".")[2].startswith("__")}
    assert stub == _runtime_docs()


def test_package_names():
    assert (brask_queue.SEQUENTIAL, brask_queue.PARALLEL) == (0, 1)
    for name in _brask_queue.__all__:
        assert getattr(brask_queue, name) is getattr(_brask_queue, name)
    assert set(brask_queue.__all__) == {"SEQUENTIAL", "PARALLEL", *_brask_queue.__all__}


def test_version_is_the_installed_distributions():
    assert brask_queue.__version__ == importlib.metadata.version("brask_queue")


# --- mypy against the stubs -------------------------------------------------

GOOD = """
from typing import List, Optional
from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue, PyProcessedResult, PyQueueStats

def to_upper(item_id: int, data: bytes) -> bytes:
    return data.upper()

def as_text(item_id: int, data: bytes) -> str:
    return data.decode()

def as_values(item_id: int, data: bytes) -> List[int]:
    return list(data)

q = PyAsyncQueue()
q2 = PyAsyncQueue(mode=SEQUENTIAL, buffer_size=0)
q.set_mode(PARALLEL)
q.push(b"x")
q.start_with_results(to_upper, 2)
q2.start_with_results(as_text, num_workers=1)
PyAsyncQueue().start_with_results(as_values, 1)
PyAsyncQueue().start(lambda i, d: None, 1)
mode: int = q.get_mode()
counts: List[int] = [q.total_pushed(), q.total_processed(), q.total_errors(), q.active_workers()]
stats: PyQueueStats = q.get_stats()
counts += [stats.total_pushed, stats.total_processed, stats.total_errors, stats.active_workers]
maybe: Optional[PyProcessedResult] = q.get()
r = q.get_blocking()
ident: int = r.id
payload: bytes = r.result
error: Optional[str] = r.error
failed: bool = r.is_error()
"""

BAD = [
    ("q.push('text')", "arg-type"),
    ("q.get().id", "union-attr"),
    ("PyAsyncQueue(mode='1')", "arg-type"),
    ("q.start(print)", "call-arg"),
    ("q.start_with_results(lambda i, d: 42, 1)", "arg-type"),
    ("q.start_with_results(lambda i: b'', 1)", "arg-type"),
    ("q.get_blocking().result.upper().encode()", "attr-defined"),
    ("q.get_stats().total_pushed = 1", "misc"),
    ("class Sub(PyAsyncQueue): pass", "misc"),
]


@pytest.fixture(scope="module")
def mypy_check(tmp_path_factory):
    api = pytest.importorskip("mypy.api")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def check(source, tmp_path):
        path = tmp_path / "snippet.py"
        path.write_text(source, encoding="utf-8")
        out, err, status = api.run(
            ["--strict", "--no-error-summary", "--show-error-codes"]
            + ["--cache-dir", str(cache), str(path)]
        )
        return status, out + err

    return check


def test_mypy_strict_accepts_correct_use(mypy_check, tmp_path):
    status, output = mypy_check(GOOD, tmp_path)
    assert (status, output) == (0, "")


@pytest.mark.parametrize(("line", "code"), BAD)
def test_mypy_strict_rejects_misuse(mypy_check, tmp_path, line, code):
    source = f"from brask_queue import PyAsyncQueue\nq = PyAsyncQueue()\n{line}\n"
    status, output = mypy_check(source, tmp_path)
    assert status == 1
    assert "snippet.py:3: error:" in output and f"[{code}]" in output, output


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy.stubtest")
    command = [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(PYPROJECT)]
    command += ["--allowlist", str(STUBTEST_ALLOWLIST), "--ignore-unused-allowlist"]
    # Run outside the checkout, so that mypy sees only the installed package.
    proc = subprocess.run(
        [*command, "brask_queue"], cwd=tmp_path, capture_output=True, text=True, timeout=240
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
