#!/usr/bin/env bash
# Runs the extension under ThreadSanitizer on a free-threaded CPython that is
# itself built with ThreadSanitizer, over the tests where many threads share
# one queue. Any report fails the run.
#
#   bash tools/tsan-free-threaded.sh                        # the default tests below
#   bash tools/tsan-free-threaded.sh tests/python/test_map.py -k tiny   # arguments go to pytest
#
# Why an instrumented interpreter: without one, ThreadSanitizer cannot see the
# interpreter's own synchronisation (its mutexes, reference counts, the
# attaching and detaching of thread states), and reports races between the
# worker threads and the Python threads that are none. The interpreter is
# built once, from the same tarball as tools/free-threaded-python.sh builds
# (BRASK_FREE_THREADED picks the version there and here; the tarball is the
# one tools/cpython-from-debian.sh keeps), with
# `./configure --disable-gil --with-thread-sanitizer`, into
# ${BRASK_CACHE:-~/.cache/brask_queue}/python-3.Nt-tsan, which later runs
# reuse; CPython's own suppressions for the races it knows of in itself
# (Tools/tsan/suppressions_free_threading.txt) are kept beside it and used,
# with ours (tools/tsan-free-threaded.supp, each with its reason).
# Building it took 13.5 minutes with 4 jobs on a loaded machine.
#
# Python code runs many times slower under the sanitizer, pip included, so
# the instrumented interpreter gets no pip of its own: the plain free-threaded
# CPython of tools/free-threaded-python.sh (the same version) installs the
# test tools and the extension into a folder on its import path.
#
# Reports go to files under the work directory (BRASK_TSAN_DIR, default
# build/tsan-free-threaded), which the run prints. BRASK_JOBS sets the
# build's parallelism (default 4), CC/CXX the compilers (default gcc/g++:
# the interpreter and the extension must share one ThreadSanitizer runtime).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/cpython-from-debian.sh
. "$root/tools/cpython-from-debian.sh"
CACHE=${BRASK_CACHE:-$HOME/.cache/brask_queue}
JOBS=${BRASK_JOBS:-4}
MINOR=${BRASK_FREE_THREADED:-3.13}
export CC=${CC:-gcc} CXX=${CXX:-g++}
work="${BRASK_TSAN_DIR:-$root/build/tsan-free-threaded}"
reports="$work/reports"
DEFAULT_TESTS=(tests/python/test_shared_queue.py tests/python/test_stress.py
    tests/python/test_free_threaded.py tests/python/test_workqueue.py tests/python/test_map.py)

log() { printf 'tsan-free-threaded: %s\n' "$*" >&2; }

usable() {
    [ -x "$1" ] && "$1" -c 'import sys, zlib; sys.exit(sys._is_gil_enabled())' >/dev/null 2>&1
}

prefix=$CACHE/python-${MINOR}t-tsan

cached() {
    usable "$prefix/bin/python${MINOR}t" && echo "$prefix/bin/python${MINOR}t"
}

build_interpreter() {
    mkdir -p "$CACHE"
    exec 9>"$CACHE/.tsan-python.lock"
    flock 9
    if cached >/dev/null; then return 0; fi
    local tmp tarball tree started
    tarball=$(python_source "python$MINOR")
    # Under the lock no other run builds, so what a run cut short left behind goes.
    rm -rf "$CACHE"/.tsan-build.*
    tmp=$(mktemp -d "$CACHE/.tsan-build.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    log "building $(basename "$tarball") with ThreadSanitizer as $prefix (-j$JOBS)"
    started=$(date +%s)
    tree=$(python_build "$tarball" "$tmp" "$prefix" "$JOBS" --disable-gil --with-thread-sanitizer \
        --without-ensurepip --disable-test-modules) || {
        log "the build failed"
        exit 1
    }
    cp "$tree/Tools/tsan/suppressions_free_threading.txt" "$tmp/root$prefix/tsan-suppressions.txt"
    if ! usable "$tmp/root$prefix/bin/python${MINOR}t"; then
        log "the built interpreter failed its checks (lock off, zlib)"
        exit 1
    fi
    mv -T "$tmp/root$prefix" "$prefix"
    log "built in $(($(date +%s) - started)) s"
}

# Not `cached || build_interpreter`: that would turn `set -e` off inside it.
if ! python=$(cached); then
    build_interpreter
    python=$(cached)
fi
mkdir -p "$work"
# One file: CPython's own, then ours (tools/tsan-free-threaded.supp).
suppressions="$work/suppressions.txt"
cat "$(dirname "$(dirname "$python")")/tsan-suppressions.txt" "$root/tools/tsan-free-threaded.supp" \
    >"$suppressions"
log "interpreter: $python"

plain=$(bash "$root/tools/free-threaded-python.sh")
version() { "$1" -c 'import platform; print(platform.python_version())'; }
if [ "$(version "$plain")" != "$(version "$python")" ]; then
    log "$plain and $python are not the same version: remove the older one from $CACHE"
    exit 1
fi
site="$work/site"
rm -rf "$site"
log "installing the test tools and the extension (-fsanitize=thread) with $plain"
"$plain" -m pip install -q --target "$site" --only-binary=:all: pytest pytest-timeout hypothesis
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$plain" -m pip install -q --target "$site" --no-deps "$root" \
    -C build-dir="$work/build" \
    -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.BRASK_SANITIZE=thread

rm -rf "$reports"
mkdir -p "$reports"
(($#)) || set -- "${DEFAULT_TESTS[@]}"
log "pytest $*"
status=0
(
    cd "$root"
    # halt_on_error=0: every report of a run is collected, and any one fails it.
    export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$suppressions log_path=$reports/tsan"
    export PYTHON_GIL=0
    export BRASK_UNDER_SANITIZER=1
    export PYTHONPATH="$site"
    "$python" -m pytest -p no:cacheprovider "$@" 2>&1 | tee "$work/pytest.log"
    exit "${PIPESTATUS[0]}"
) || status=$?

shopt -s nullglob
found=("$reports"/tsan*)
if ((${#found[@]})); then
    log "${#found[@]} ThreadSanitizer report file(s):"
    for f in "${found[@]}"; do
        echo "---- $f"
        cat "$f"
    done
    exit 1
fi
if grep -n "WARNING: ThreadSanitizer" "$work/pytest.log" >/dev/null; then
    log "ThreadSanitizer reports in the test output"
    exit 1
fi
log "no ThreadSanitizer report"
exit "$status"
