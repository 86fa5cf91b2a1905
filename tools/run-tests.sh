#!/usr/bin/env bash
# Runs the whole test suite: the engine's C++ tests, then the Python tests
# against the installed package. Run from anywhere inside a clone, after
# `pip install ".[test]"`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRASK_CPP_BUILD_DIR:-$root/build/engine-tests}"
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== engine C++ tests"
cmake -S "$root" -B "$build" -DBRASK_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== Python tests"
cd "$root"
python -m pytest "$@"
