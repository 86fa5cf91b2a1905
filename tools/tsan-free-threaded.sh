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
# built once, from the same Debian source package as
# tools/free-threaded-python.sh builds (3.14 first, else 3.13), with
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
CACHE=${BRASK_CACHE:-$HOME/.cache/brask_queue}
JOBS=${BRASK_JOBS:-4}
MIRROR=${BRASK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
PACKAGES=(python3.14 python3.13)
SUITES=(sid forky trixie-backports trixie)
export CC=${CC:-gcc} CXX=${CXX:-g++}
work="${BRASK_TSAN_DIR:-$root/build/tsan-free-threaded}"
reports="$work/reports"
DEFAULT_TESTS=(tests/python/test_shared_queue.py tests/python/test_stress.py
    tests/python/test_free_threaded.py tests/python/test_workqueue.py tests/python/test_map.py)

log() { printf 'tsan-free-threaded: %s\n' "$*" >&2; }

usable() {
    [ -x "$1" ] && "$1" -c 'import sys, zlib; sys.exit(sys._is_gil_enabled())' >/dev/null 2>&1
}

cached() {
    local minor
    for minor in 3.14 3.13; do
        if usable "$CACHE/python-${minor}t-tsan/bin/python${minor}t"; then
            echo "$CACHE/python-${minor}t-tsan/bin/python${minor}t"
            return 0
        fi
    done
    return 1
}

build_interpreter() {
    mkdir -p "$CACHE"
    exec 9>"$CACHE/.tsan-python.lock"
    flock 9
    if cached >/dev/null; then return 0; fi
    local tmp apt_root src tarball pkg version versions minor prefix tree started
    tmp=$(mktemp -d "$CACHE/.tsan-build.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    apt_root=$tmp/apt
    mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial"
    for suite in "${SUITES[@]}"; do
        echo "deb-src [signed-by=$KEYRING] $MIRROR $suite main"
    done >"$apt_root/sources.list"
    local opts=(
        -o "Dir::Etc::SourceList=$apt_root/sources.list"
        -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=$apt_root/lists"
        -o "Dir::Cache=$apt_root/cache"
        -o "Acquire::Check-Valid-Until=false"
        -o "APT::Sandbox::User=root"
    )
    log "reading Debian's source indexes"
    apt-get "${opts[@]}" -qq update >&2
    src=$tmp/src
    mkdir -p "$src"
    tarball=
    for pkg in "${PACKAGES[@]}"; do
        versions=$(apt-cache "${opts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' |
            sort -u | sort -r -V)
        for version in $versions; do
            if (cd "$src" && apt-get "${opts[@]}" -q source --download-only "$pkg=$version" \
                >"$tmp/fetch.log" 2>&1); then
                tarball=$(ls "$src"/"${pkg}"_*.orig.tar.* 2>/dev/null | head -n1)
                [ -n "$tarball" ] && break 2
            fi
            rm -f "$src"/*
        done
    done
    [ -n "$tarball" ] || { log "no python3.14 or python3.13 source package could be fetched"; exit 1; }
    minor=${pkg#python}
    prefix=$CACHE/python-${minor}t-tsan
    log "building $(basename "$tarball") with ThreadSanitizer as $prefix (-j$JOBS)"
    tar -xf "$tarball" -C "$src"
    tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
    started=$(date +%s)
    (
        cd "$tree"
        ./configure --quiet --prefix="$prefix" --disable-gil --with-thread-sanitizer \
            --without-ensurepip --disable-test-modules
        make -s -j"$JOBS"
        make -s install DESTDIR="$tmp/root"
    ) >"$tmp/build.log" 2>&1 || {
        tail -n 40 "$tmp/build.log" >&2
        log "the build failed"
        exit 1
    }
    cp "$tree/Tools/tsan/suppressions_free_threading.txt" "$tmp/root$prefix/tsan-suppressions.txt"
    if ! usable "$tmp/root$prefix/bin/python${minor}t"; then
        log "the built interpreter failed its checks (lock off, zlib)"
        exit 1
    fi
    mv -T "$tmp/root$prefix" "$prefix"
    log "built in $(($(date +%s) - started)) s"
}

python=$(cached) || { build_interpreter; python=$(cached); }
mkdir -p "$work"
# One file: CPython's own, then ours (tools/tsan-free-threaded.supp).
suppressions="$work/suppressions.txt"
cat "$(dirname "$(dirname "$python")")/tsan-suppressions.txt" "$root/tools/tsan-free-threaded.supp" \
    >"$suppressions"
log "interpreter: $python"

plain=$(bash "$root/tools/free-threaded-python.sh")
version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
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
