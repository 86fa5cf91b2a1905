#!/usr/bin/env bash
# Runs the whole test suite: the engine's C++ tests, then the Python tests
# against the installed package. Run from anywhere inside a clone, after
# `pip install ".[test]"`. Arguments go to pytest.
#
# Either runner finding no test at all is a failure (ctest --no-tests=error;
# pytest exits with 5), and so is any failing test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRASK_CPP_BUILD_DIR:-$root/build/engine-tests}"
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== engine C++ tests"
cmake -S "$root" -B "$build" -DBRASK_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  --log-level=WARNING
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

echo "== Python tests"
cd "$root"
python -c "import brask_queue" || {
  echo "brask_queue is not installed in this environment: pip install \".[test]\"" >&2
  exit 1
}
python -m pytest "$@"
