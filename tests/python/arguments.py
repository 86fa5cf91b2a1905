"""Odd arguments for the queue's methods, and test ids for parametrized values."""

import re

# The methods of PyAsyncQueue that take no argument.
NO_ARGUMENT_METHODS = [
    "get_mode",
    "active_workers",
    "total_pushed",
    "total_processed",
    "total_errors",
    "get_stats",
    "get",
    "get_blocking",
]


def case_id(value):
    """A test id for a parametrized value: its repr without the object's address.

    Workers of a parallel run (pytest-xdist) each collect the suite and must
    arrive at the same ids; an address differs from process to process.
    """
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(value))


class Index:
    """Not an int, but convertible through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaises:
    """__index__ raises `exc`, or what `exc()` makes when it is no exception;
    the last exception raised stays in `raised`, for identity checks."""

    def __init__(self, exc):
        self.exc = exc
        self.raised = None

    def __index__(self):
        self.raised = self.exc if isinstance(self.exc, BaseException) else self.exc()
        raise self.raised

    def __repr__(self):
        return f"IndexRaises({self.exc!r})"


def nameless(error):
    """An object whose type raises `error` when asked for its __qualname__."""

    class NoNameMeta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise error("no name")
            return super().__getattribute__(name)

    return NoNameMeta("NoName", (), {})()
