"""The extension module: its contents, and what each import gives.

Anything that imports the extension again runs in a fresh interpreter, so
the module objects that the other tests use stay untouched.
"""

import json
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import brask_queue._brask_queue as ext
from children import run_child
from interpreters import FREE_THREADED, interpreters

CLASS_NAMES = ["PyAsyncQueue", "PyQueueStats", "PyProcessedResult"]
MODULE_PATH = "brask_queue._brask_queue"


def run_json(code):
    """Runs code in a fresh interpreter; returns the JSON it printed last."""
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stderr == b""
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


# Finds the extension's file without importing the package (whose import
# would load the extension under its usual name first).
FIND_EXTENSION = """
import glob, importlib.util, os
_loc = importlib.util.find_spec("brask_queue").submodule_search_locations[0]
EXT_PATH = glob.glob(os.path.join(_loc, "_brask_queue*.so"))[0]

def load_as(name):
    found = importlib.util.spec_from_file_location(name, EXT_PATH)
    return found.loader, importlib.util.module_from_spec(found)
"""


def test_all_names_the_three_classes_in_order():
    assert type(ext.__all__) is list
    assert ext.__all__ == CLASS_NAMES


def test_module_docstring_and_name():
    assert ext.__doc__ == "Python module exposing the high-performance queue"
    assert ext.__name__ == MODULE_PATH


def test_nothing_but_all_and_the_classes_is_defined():
    # __file__ is what the import system adds for a module loaded from a file.
    given_to_every_module = set(vars(types.ModuleType("probe"))) | {"__file__"}
    assert set(vars(ext)) - given_to_every_module == {"__all__", *CLASS_NAMES}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_each_class_is_bound_under_its_name(name):
    cls = getattr(ext, name)
    assert isinstance(cls, type)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == MODULE_PATH


@pytest.mark.skipif(
    FREE_THREADED and sys.version_info < (3, 14),
    reason="3.13t makes every module immortal once a second thread state exists (the import makes one"
    " to find the main interpreter), so the old module stays",
)
def test_reimport_gives_a_new_module_with_the_same_classes():
    out = run_json(
        """
        import gc, importlib, json, sys, weakref
        import brask_queue._brask_queue as first
        names = ["PyAsyncQueue", "PyQueueStats", "PyProcessedResult"]
        classes = [getattr(first, n) for n in names]
        first_all = first.__all__
        q = first.PyAsyncQueue(0, 4)
        q.push(b"before")

        del sys.modules["brask_queue._brask_queue"]
        second = importlib.import_module("brask_queue._brask_queue")
        out = {
            "new_module": second is not first,
            "same_classes": [getattr(second, n) is c for n, c in zip(names, classes)],
            "all": second.__all__,
            "all_is_new": second.__all__ is not first_all,
            "first_all": first.__all__,
        }
        # The old module object goes away; neither the classes nor the
        # queue made from them may notice.
        gone = weakref.ref(first)
        del first
        gc.collect()
        out["first_freed"] = gone() is None
        q.push(b"after")
        out["pushed"] = q.total_pushed()
        out["queue_class"] = type(q) is second.PyAsyncQueue
        out["new_queue_mode"] = second.PyAsyncQueue().get_mode()
        print(json.dumps(out))
        """
    )
    assert out == {
        "new_module": True,
        "same_classes": [True, True, True],
        "all": CLASS_NAMES,
        "all_is_new": True,
        "first_all": CLASS_NAMES,
        "first_freed": True,
        "pushed": 2,
        "queue_class": True,
        "new_queue_mode": 1,
    }


def test_classes_keep_their_module_path_under_another_import_name():
    # Loaded first under a foreign name, so that import creates the classes.
    out = run_json(
        FIND_EXTENSION
        + """
import json
loader, mod = load_as("elsewhere._brask_queue")
loader.exec_module(mod)
import brask_queue._brask_queue as canonical
print(json.dumps({
    "name": mod.__name__,
    "all": mod.__all__,
    "modules": [getattr(mod, n).__module__ for n in mod.__all__],
    "same": [getattr(mod, n) is getattr(canonical, n) for n in canonical.__all__],
}))
"""
    )
    assert out == {
        "name": "elsewhere._brask_queue",
        "all": CLASS_NAMES,
        "modules": [MODULE_PATH] * 3,
        "same": [True, True, True],
    }


# Each row prepares the fresh module object `m` before the execution step
# runs on it. Expected: the exception (type name, text) or None, the class
# names bound on the module, and the list that the names were appended to
# afterwards (None: not inspected).
EXEC_CASES = [
    pytest.param(
        "m.__all__ = ['x']",
        None,
        CLASS_NAMES,
        ["x"] + CLASS_NAMES,
        id="existing-list-appended",
    ),
    pytest.param(
        "class Names(list): pass\nm.__all__ = Names(['x'])",
        None,
        CLASS_NAMES,
        ["x"] + CLASS_NAMES,
        id="list-subclass-accepted",
    ),
    pytest.param(
        "m.__all__ = ('x',)",
        ["TypeError", "'tuple' object is not an instance of 'list'"],
        [],
        None,
        id="tuple-refused",
    ),
    pytest.param(
        "m.__all__ = None",
        ["TypeError", "'NoneType' object is not an instance of 'list'"],
        [],
        None,
        id="none-refused",
    ),
    pytest.param(
        "def lookup(name):\n    raise AttributeError(name)\nm.__getattr__ = lookup",
        None,
        CLASS_NAMES,
        CLASS_NAMES,
        id="attribute-error-means-missing",
    ),
    pytest.param(
        "def lookup(name):\n    raise ValueError('lookup of ' + name)\nm.__getattr__ = lookup",
        ["ValueError", "lookup of __all__"],
        [],
        None,
        id="other-lookup-failure-propagates",
    ),
    pytest.param(
        # __all__ is a list on the first lookup and a tuple on the second:
        # the first class stays added, the later ones are not.
        "import types\n"
        "class Flaky(types.ModuleType):\n"
        "    lookups = 0\n"
        "    @property\n"
        "    def __all__(self):\n"
        "        Flaky.lookups += 1\n"
        "        if Flaky.lookups == 1:\n"
        "            return self.__dict__.setdefault('names', [])\n"
        "        return ('x',)\n"
        "m.__class__ = Flaky",
        ["TypeError", "'tuple' object is not an instance of 'list'"],
        ["PyAsyncQueue"],
        ["PyAsyncQueue"],
        id="failure-keeps-earlier-classes",
    ),
]


@pytest.mark.parametrize("prepare, error, bound, names", EXEC_CASES)
def test_execution_step_on_prepared_module(prepare, error, bound, names):
    out = run_json(
        FIND_EXTENSION
        + "import json\n"
        + "loader, m = load_as('probe._brask_queue')\n"
        + prepare
        + """
try:
    loader.exec_module(m)
    error = None
except Exception as e:
    error = [type(e).__name__, str(e)]
names = vars(m).get("names", vars(m).get("__all__"))
print(json.dumps({
    "error": error,
    "bound": [n for n in ("PyAsyncQueue", "PyQueueStats", "PyProcessedResult") if n in vars(m)],
    "names": list(names) if isinstance(names, list) else None,
}))
"""
    )
    assert out["error"] == error
    assert out["bound"] == bound
    if names is not None:
        assert out["names"] == names


def test_initialisation_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    proc = subprocess.run(
        [nm, "-D", "--defined-only", ext.__file__], capture_output=True, timeout=60, check=True
    )
    symbols = {line.split()[-1] for line in proc.stdout.decode().splitlines() if line.strip()}
    assert symbols == {"PyInit__brask_queue"}


# ---- sub-interpreters -------------------------------------------------------------

# Each defines run(code): code runs in a new sub-interpreter that shares the
# main interpreter's lock (those with a lock of their own are refused by the
# import system already). Where there is no such way, the child prints
# "unavailable" and ends.
SUBINTERPRETER_RUNNERS = {
    "testcapi": """
        try:
            from _testcapi import run_in_subinterp as run
        except ImportError:
            print("unavailable")
            sys.exit(0)
    """,
    "legacy-interpreters-module": """
        try:
            import _interpreters
        except ImportError:
            _interpreters = None
        if _interpreters is not None:
            def run(code):
                _interpreters.run_string(_interpreters.create("legacy"), code)
        else:
            try:
                import _xxsubinterpreters as _x
            except ImportError:
                print("unavailable")
                sys.exit(0)
            def run(code):
                try:
                    iid = _x.create(isolated=False)
                except TypeError:
                    iid = _x.create()
                _x.run_string(iid, code)
    """,
}

IN_SUBINTERPRETER = """
import os
try:
    import brask_queue
except ImportError as e:
    text = "ImportError: %s" % e
except BaseException as e:
    text = "unexpected: %r" % (e,)
else:
    text = "imported"
os.write(1, (text + "\\n").encode())
"""

SUBINTERPRETER_SCRIPT = """
if MAIN_FIRST:
    import brask_queue
run(IN_SUBINTERPRETER)
run(IN_SUBINTERPRETER)  # a refusal leaves nothing half-made behind
import brask_queue
q = brask_queue.PyAsyncQueue()
q.start_with_results(lambda i, d: d.upper(), 1)
q.push(b"main goes on")
print(q.get_blocking().result.decode(), flush=True)
"""


@pytest.mark.parametrize("python", interpreters(), ids=repr)
@pytest.mark.parametrize("runner", list(SUBINTERPRETER_RUNNERS))
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_import_in_a_sub_interpreter_is_refused(python, runner, main_first):
    # Workers attach to the main interpreter and the exit gate is one per
    # process, so only the main interpreter may use the queue.
    code = (
        f"import sys\nMAIN_FIRST = {main_first!r}\nIN_SUBINTERPRETER = {IN_SUBINTERPRETER!r}\n"
        + textwrap.dedent(SUBINTERPRETER_RUNNERS[runner])
        + SUBINTERPRETER_SCRIPT
    )
    out = run_child(code, python=python)
    if out.stdout == b"unavailable\n":
        pytest.skip(f"no {runner} sub-interpreters in {python!r}")
    refused = b"ImportError: brask_queue does not support sub-interpreters\n"
    assert (out.returncode, out.stdout, out.stderr) == (0, refused * 2 + b"MAIN GOES ON\n", b"")
