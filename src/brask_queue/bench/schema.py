"""What a scenario is made of: the vocabulary of the table in scenarios.py,
which runner.py reads."""

from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple

from brask_queue.bench.core import Bound


class BenchmarkError(RuntimeError):
    """A variant did not do the work it claims: its figure would be a lie."""


class Work:
    """What a scenario's variants share, built before any clock starts.

    `fn` takes (item_id, data), as a worker of the queue does; `expected`,
    when known, is what a plain loop made of the same items, and every
    variant's results must equal it byte for byte.
    """

    def __init__(self, items, fn, expected=None):
        self.items = items
        self.fn = fn
        self.expected = expected

    def check(self, key, out):
        if self.expected is not None and out != self.expected:
            raise BenchmarkError("%s: the results differ from the plain loop's" % key)


class Measure(NamedTuple):
    """How one sample of a variant becomes its figure."""

    unit: str
    higher_is_better: bool
    convert: Callable[[float, Optional[Work]], float]
    sample_text: Callable[[float], str]


def _items_per_second(seconds: float, work: Optional[Work]) -> float:
    # A throughput is only declared for scenarios that have items.
    assert work is not None
    return len(work.items) / seconds


THROUGHPUT = Measure("items/s", True, _items_per_second, lambda s: "%.4g s" % s)
ROUND_TRIP = Measure("us", False, lambda s, w: s * 1e6, lambda s: "%.3g us" % (s * 1e6))
SECONDS = Measure("s", False, lambda s, w: s, lambda s: "%.4g s" % s)
MEGABYTES = Measure("MB", False, lambda b, w: b / 1e6, lambda b: "%.1f MB" % (b / 1e6))


class Variant(NamedTuple):
    key: str  # the name comparisons use
    short: str  # the name beside a ratio
    label: str  # what exactly runs; {param} placeholders are filled from the sizes
    run: Callable[[Work, Dict[str, Any]], float]  # one sample
    ours: bool = False
    work: str = "main"  # which of the scenario's works it runs on


class Compare(NamedTuple):
    label: str
    value: Callable[[Dict[str, float], Dict[str, Any]], float]
    uses: Tuple[str, ...]  # the figures the ratio is made of, shown beside it
    target: Tuple[Bound, ...] = ()
    goal: Tuple[Bound, ...] = ()
    unit: str = "x"
    sane: Optional[Bound] = None
    # The value at which brask_queue and the peer are level: 1 for a ratio
    # over the peer, None where the comparison is not with a peer.
    parity: Any = 1.0  # a number, a function of (figures, params), or None
    note: Any = ""  # text, or a function of (figures, params)


class Scenario(NamedTuple):
    name: str
    title: str
    # Each size is (full, smallest) for a count that --scale multiplies, or
    # a plain number for the shape of the work, which no scale changes.
    sizes: Dict[str, Any]
    prepare: Callable[[Dict[str, Any]], Dict[str, Work]]
    measure: Measure
    variants: Tuple[Variant, ...]
    comparisons: Tuple[Compare, ...]
    available: Callable[[], Optional[str]] = lambda: None
    # Further figures each variant measures beside its main one: a run that
    # returns {"": sample, "cpu": seconds} makes the figure "KEY.cpu" too.
    extras: Dict[str, Tuple[str, str]] = {}  # suffix: (what it is, unit)
    how: str = ""  # what exactly is timed, for the docs
    repeat_share: float = 1.0  # of --repeat, for figures that hardly move
    # The shape of work in a phrase, for the docs' prose; a scenario with
    # several measures of different work names each, by the measure's label.
    topic: Any = ""
