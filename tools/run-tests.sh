#!/usr/bin/env bash
# Runs the whole test suite: the engine's C++ tests, then the Python tests
# against the installed package. Run from anywhere inside a clone, after
# `pip install ".[test]"`. Arguments go to pytest.
#
# The Python tests run in BRASK_TEST_WORKERS pytest-xdist processes (default
# auto: one per usable core); `-n 0` among the arguments runs them in this
# process, one after another.
#
# The Python is the one that `python` (or, failing that, `python3`) names, or
# PYTHON; the `test` extra installed CMake and Ninja beside it, and those are
# used even when the environment is not activated and an older CMake comes
# first on PATH. GoogleTest comes from the system: when CMake cannot find it,
# this script installs Debian's libgtest-dev if it runs as root with apt-get,
# and otherwise names the command to run and fails. A missing prerequisite
# never skips the C++ tests.
#
# Either runner finding no test at all is a failure (ctest --no-tests=error;
# pytest exits with 5), and so is any failing test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRASK_CPP_BUILD_DIR:-$root/build/engine-tests}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"

fail() {
  echo "run-tests.sh: $*" >&2
  exit 1
}

python="${PYTHON:-$(command -v python || command -v python3 || true)}"
[[ -n "$python" ]] || fail "no python on PATH: activate the environment where you ran pip install \".[test]\""
"$python" -c "import brask_queue" 2>/dev/null ||
  fail "brask_queue is not installed for $python: pip install \".[test]\" (in the environment you test)"

# The CMake and Ninja of the test extra, found through their packages.
tools="$("$python" -c 'import cmake, ninja, os; print(cmake.CMAKE_BIN_DIR); print(ninja.BIN_DIR)' 2>/dev/null)" ||
  fail "the test extra is not installed for $python (CMake and Ninja come with it): pip install \".[test]\""
cmake_bin="$(sed -n 1p <<<"$tools")"
cmake="$cmake_bin/cmake"
ctest="$cmake_bin/ctest"
ninja="$(sed -n 2p <<<"$tools")/ninja"

configure() {
  "$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DBRASK_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING
}

install_gtest() {
  local command="apt-get install -y libgtest-dev"
  if ((EUID == 0)) && command -v apt-get >/dev/null; then
    echo "== GoogleTest is missing: $command"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq libgtest-dev >/dev/null ||
      fail "could not install GoogleTest ($command)"
  elif command -v apt-get >/dev/null; then
    fail "the engine's C++ tests need GoogleTest; install it with: sudo $command"
  else
    fail "the engine's C++ tests need GoogleTest (its CMake package or headers and libraries); install it and run again"
  fi
}

echo "== engine C++ tests ($("$cmake" --version | head -1))"
# A build directory made with another generator cannot be reused.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
mkdir -p "$build"
log="$build/configure.log"
if ! configure >"$log" 2>&1; then
  if grep -q "GoogleTest not found" "$log"; then
    install_gtest
    rm -f "$build/CMakeCache.txt"
    configure || fail "CMake failed after GoogleTest was installed (above)"
  else
    cat "$log" >&2
    fail "CMake could not configure the engine's tests (above)"
  fi
else
  cat "$log"
fi
"$cmake" --build "$build" -j "$jobs"
"$ctest" --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

echo "== Python tests"
cd "$root"
"$python" -m pytest -n "${BRASK_TEST_WORKERS:-auto}" "$@"
