"""The texts the tests expect: the queue's messages, and the exception texts
a failed item's record carries, with the callables that raise them.

Child interpreters import this module too, on every CPython from 3.8 on.
"""

import sys

# ---- the queue's messages --------------------------------------------------------

NOT_STARTED_FULL = "Failed to send item: the queue is not started and its buffer is full"
DISCONNECTED = "Failed to send item: sending on a disconnected channel"
NO_WORKER = "Failed to receive result: no running worker can produce a result"
ALREADY_STARTED = "Queue already started"
ALREADY_BORROWED = "Already borrowed"
MUTABLY_BORROWED = "Already mutably borrowed"
EXTRACT = "Failed to extract result: expected bytes or string, got "
RING_TOO_LARGE = "channel capacity too large for the address range"
BAD_TIMEOUT = "'timeout' must be a non-negative number"


# ---- exception texts ---------------------------------------------------------------
#
# Raisers used by both start modes. Kept at module level so that their
# __qualname__ is predictable and a child interpreter can import them.


class Outer:
    class InnerError(Exception):
        pass


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text for you")


def _exit3():
    sys.exit(3)


def _raise(exc):
    def raiser():
        raise exc

    return raiser


# name -> (callable that raises, the exception text it must produce)
EXCEPTION_TEXTS = {
    "message": (_raise(ValueError("boom")), "ValueError: boom"),
    "empty-message": (_raise(ValueError()), "ValueError: "),
    "keyerror-repr": (_raise(KeyError("k")), "KeyError: 'k'"),
    "sys-exit": (_exit3, "SystemExit: 3"),
    "keyboard-interrupt": (_raise(KeyboardInterrupt("stop")), "KeyboardInterrupt: stop"),
    "qualname-not-module": (_raise(Outer.InnerError("x")), "Outer.InnerError: x"),
    "str-raises": (_raise(StrFails()), "StrFails: <exception str() failed>"),
    "non-ascii": (_raise(ValueError("h\u00e9llo \u20ac")), "ValueError: h\u00e9llo \u20ac"),
    "lone-surrogate": (
        _raise(ValueError("a\udc80b\ud800")),
        "ValueError: a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd",
    ),
    "multi-line": (_raise(ValueError("one\ntwo")), "ValueError: one\ntwo"),
}


def raising_worker(item_id, data):
    """Raises the exception named by `data` (a key of EXCEPTION_TEXTS)."""
    EXCEPTION_TEXTS[data.decode()][0]()
