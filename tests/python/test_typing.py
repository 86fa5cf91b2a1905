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
from brask_queue import _brask_queue, _workqueue

PACKAGE_DIR = Path(brask_queue.__file__).parent
PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"
STUBTEST_ALLOWLIST = Path(__file__).resolve().with_name("stubtest_allowlist.txt")
STUB = PACKAGE_DIR / "_brask_queue.pyi"


def _top_level(body):
    """Top-level statements, with those of `if sys.version_info ...` blocks."""
    for node in body:
        if isinstance(node, ast.If):
            yield from _top_level(node.body)
        else:
            yield node


def _stub_docs(path):
    """{qualified name: docstring} for the module, its classes and their defs."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    docs = {"": ast.get_docstring(tree) or ""}
    for node in _top_level(tree.body):
        if isinstance(node, ast.ClassDef):
            docs[node.name] = ast.get_docstring(node) or ""
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    docs[f"{node.name}.{item.name}"] = ast.get_docstring(item) or ""
    return docs


def _runtime_docs(module):
    docs = {"": module.__doc__}
    for cls_name in module.__all__:
        cls = getattr(module, cls_name)
        docs[cls_name] = cls.__doc__
        for name, member in vars(cls).items():
            if not name.startswith("__"):
                docs[f"{cls_name}.{name}"] = member.__doc__ or ""
    return docs


# The package's own names are typed in __init__.py itself.
@pytest.mark.parametrize("name", ["py.typed", "_brask_queue.pyi", "_workqueue.pyi", "__init__.py"])
def test_type_information_is_installed_with_the_module(name):
    assert (PACKAGE_DIR / name).is_file()


@pytest.mark.parametrize("module", [_brask_queue, _workqueue], ids=lambda m: m.__name__)
def test_stub_docstrings_are_the_runtime_docstrings(module):
    stub = _stub_docs(PACKAGE_DIR / (module.__name__.rpartition(".")[2] + ".pyi"))
    stub = {k: v for k, v in stub.items() if not k.rpartition(".")[2].startswith("__")}
    assert stub == _runtime_docs(module)


WORKQUEUE_NAMES = {
    "BrokenQueue",
    "Result",
    "ShutDown",
    "WorkQueue",
    "WorkQueueStats",
    "map_unordered",
}


def test_package_names():
    assert (brask_queue.SEQUENTIAL, brask_queue.PARALLEL) == (0, 1)
    for name in _brask_queue.__all__:
        assert getattr(brask_queue, name) is getattr(_brask_queue, name)
    for name in ("BrokenQueue", "Result", "ShutDown"):
        assert getattr(brask_queue, name) is getattr(_workqueue, name)
    assert set(brask_queue.__all__) == {
        "SEQUENTIAL",
        "PARALLEL",
        *_brask_queue.__all__,
        *WORKQUEUE_NAMES,
    }
    assert brask_queue.map is brask_queue.workqueue.map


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

import asyncio
from typing import Iterator
import brask_queue
from brask_queue import Result, ShutDown, WorkQueue, WorkQueueStats, map_unordered

def parse(data: bytes) -> bytes:
    return data

with WorkQueue(parse, 2, buffer_size=16) as wq:
    new_id: int = wq.submit(b"x", timeout=1.5)
    res: Result = wq.get(block=False)
    exc: Optional[BaseException] = res.exception
    cancelled: int = wq.close(immediate=True)
    wq.join(timeout=1)
    now_closed: bool = wq.closed
    st: WorkQueueStats = wq.stats()
    every: List[Result] = list(wq)
WorkQueue(lambda d: None, results=False).shutdown(wait=False)
ordered: Iterator[bytes] = brask_queue.map(parse, [b"a"], workers=2, in_flight=8, timeout=1.0)
loose: Iterator[bytes] = map_unordered(lambda d: d.decode(), iter([b"a"]))

from concurrent.futures import ThreadPoolExecutor

def count(text: str) -> int:
    return len(text)

with ThreadPoolExecutor() as pool:
    sizes: Iterator[int] = brask_queue.map(count, ["a", "bc"], executor=pool, chunksize=8)
    anyhow: Iterator[int] = map_unordered(count, iter(["a"]), executor=pool, in_flight=4)

async def consume(q: WorkQueue) -> List[bytes]:
    one: Result = await q.get_async(timeout=1)
    return [one.result] + [r.result async for r in q]

try:
    wq.get_nowait()
except ShutDown:
    pass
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
    ("WorkQueue(lambda i, d: d)", "arg-type"),
    ("WorkQueue(lambda d: 42)", "arg-type"),
    ("WorkQueue(lambda d: d).submit('text')", "arg-type"),
    ("WorkQueue(lambda d: d).get().result.encode()", "attr-defined"),
    ("list(map(lambda d: 42, [b'x']))", "arg-type"),
    ("list(map(lambda d: d, ['text']))", "list-item"),
    ("list(map(len, ['text'], executor=object()))", "call-overload"),
    # workers= belongs to the threads' form only, which takes bytes.
    (
        "list(map(len, ['t'], workers=2, executor=__import__('concurrent.futures').futures.ThreadPoolExecutor()))",
        "arg-type",
    ),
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
    source = f"from brask_queue import PyAsyncQueue, WorkQueue, map\nq = PyAsyncQueue()\n{line}\n"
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
