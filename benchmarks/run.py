#!/usr/bin/env python3
"""Runs brask_queue's benchmark suite; same options as `python -m brask_queue`.

The suite itself lives in the package (brask_queue.bench), so an installed
copy can run it too. Install first: pip install ".[plot]"
"""

import sys

from brask_queue.bench import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
