#!/usr/bin/env bash
# Prints the path of a free-threaded CPython, building it first if the cache has none.
#
#   bash tools/free-threaded-python.sh            # e.g. ~/.cache/brask_queue/python-3.13t/bin/python3.13t
#   BRASK_JOBS=8 bash tools/free-threaded-python.sh
#
# No registry reachable from our machines ships a prebuilt free-threaded interpreter, but
# Debian's source packages carry CPython's own release tarball. This script fetches the newest
# one that the archive will hand out (3.14 first, then 3.13) with a private apt configuration,
# so the machine's own apt sources are left as they are, and builds it with
# `./configure --disable-gil` (CPython's usual -O3; no PGO, which would triple the time).
#
# The interpreter lives in ${BRASK_CACHE:-~/.cache/brask_queue}/python-3.Nt and is reused by
# every later run. It is built in a staging folder beside it and renamed into place only once it
# has passed its checks, so a build that was cut short is never taken for a finished one; a lock
# keeps two concurrent runs from building it twice. Everything but the final path goes to
# stderr, so callers can write PY=$(bash tools/free-threaded-python.sh).
set -euo pipefail

CACHE=${BRASK_CACHE:-$HOME/.cache/brask_queue}
JOBS=${BRASK_JOBS:-$(nproc)}
MIRROR=${BRASK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# Newest first. The development suites carry 3.14; the index can list versions whose files the
# mirror no longer (or not yet) has, so every listed version is tried before falling back.
PACKAGES=(python3.14 python3.13)
SUITES=(sid forky trixie-backports trixie)
BUILD_DEPS=(build-essential pkg-config libffi-dev zlib1g-dev libssl-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev libncurses-dev uuid-dev xz-utils)

log() { printf 'free-threaded-python: %s\n' "$*" >&2; }

# An interpreter counts only if it runs with the lock off and has pip and the modules pip needs.
usable() {
    [ -x "$1" ] && "$1" -c '
import sys, ssl, zlib, ctypes, lzma, bz2, sqlite3
sys.exit(sys._is_gil_enabled())' >/dev/null 2>&1 && "$1" -m pip --version >/dev/null 2>&1
}

cached() {
    local minor
    for minor in 3.14 3.13; do
        if usable "$CACHE/python-${minor}t/bin/python${minor}t"; then
            echo "$CACHE/python-${minor}t/bin/python${minor}t"
            return 0
        fi
    done
    return 1
}

if cached; then exit 0; fi

mkdir -p "$CACHE"
exec 9>"$CACHE/.free-threaded-python.lock"
if ! flock -n 9; then
    log "another run is building the interpreter; waiting for it"
    flock 9
fi
if cached; then exit 0; fi

missing=()
for pkg in "${BUILD_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing build dependencies: ${missing[*]}"
    if [ "$(id -u)" != 0 ]; then
        log "not root: install them by hand (apt-get install ${missing[*]})"
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q "${missing[@]}" >&2 || { apt-get update -q >&2 && apt-get install -y -q "${missing[@]}" >&2; }
fi

# Under the lock no other run builds, so what a run cut short left behind goes.
rm -rf "$CACHE"/.free-threaded-python.build.*
work=$(mktemp -d "$CACHE/.free-threaded-python.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# A private apt tree: only deb-src lines, used only to download source packages.
apt_root=$work/apt
mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial"
for suite in "${SUITES[@]}"; do
    echo "deb-src [signed-by=$KEYRING] $MIRROR $suite main"
done >"$apt_root/sources.list"
APT_OPTS=(
    -o "Dir::Etc::SourceList=$apt_root/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_root/lists"
    -o "Dir::Cache=$apt_root/cache"
    # The development suites' indexes are often past their stated validity on mirrors.
    -o "Acquire::Check-Valid-Until=false"
    -o "APT::Sandbox::User=root"
)
log "reading Debian's source indexes (${SUITES[*]})"
apt-get "${APT_OPTS[@]}" -qq update >&2

src=$work/src
mkdir -p "$src"
tarball=
for pkg in "${PACKAGES[@]}"; do
    versions=$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' |
        sort -u | sort -r -V || true)
    for version in $versions; do
        log "trying $pkg $version"
        if (cd "$src" && apt-get "${APT_OPTS[@]}" -q source --download-only "$pkg=$version" >"$work/fetch.log" 2>&1); then
            tarball=$(ls "$src"/"${pkg}"_*.orig.tar.* 2>/dev/null | head -n1 || true)
            [ -n "$tarball" ] && break 2
        fi
        # "Err:1 URL (dsc)" and, on the next line, why (most often a 404).
        { grep -A1 -m1 '^Err:' "$work/fetch.log" || grep -m1 '^E:' "$work/fetch.log" || true; } |
            tr -s ' \n' ' ' | sed 's/^/  /; s/$/\n/' >&2
        rm -f "$src"/*
    done
done
if [ -z "$tarball" ]; then
    log "no python3.14 or python3.13 source package could be fetched"
    exit 1
fi

minor=${pkg#python}
prefix=$CACHE/python-${minor}t
log "building $(basename "$tarball") as $prefix with -j$JOBS"
tar -xf "$tarball" -C "$src"
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
started=$(date +%s)
(
    cd "$tree"
    ./configure --quiet --prefix="$prefix" --disable-gil --with-ensurepip=install \
        --disable-test-modules
    make -s -j"$JOBS"
    make -s install DESTDIR="$work/root"
) >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    log "the build failed"
    exit 1
}

staged=$work/root$prefix
if ! usable "$staged/bin/python${minor}t"; then
    log "the built interpreter failed its checks (lock off, pip, ssl, zlib, ctypes, lzma, bz2, sqlite3)"
    exit 1
fi
# The same file system as the cache, so this rename is atomic.
mv -T "$staged" "$prefix"
log "built in $(($(date +%s) - started)) s"
echo "$prefix/bin/python${minor}t"
