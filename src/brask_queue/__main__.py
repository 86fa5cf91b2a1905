"""``python -m brask_queue``: runs the benchmark suite (see ``--help``)."""

import sys

from brask_queue.bench import main

if __name__ == "__main__":
    sys.exit(main())
