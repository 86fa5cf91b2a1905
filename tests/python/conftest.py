"""Fixtures of the Python tests; what they share lives in the modules beside it
(texts, waits, workers, arguments, children, interpreters)."""

import pytest

from waits import native_threads, wait_for


@pytest.fixture
def threads_back():
    """Fails the test if native threads it started are still alive at its end."""
    before = native_threads()
    yield
    wait_for(lambda: native_threads() <= before)
