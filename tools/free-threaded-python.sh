#!/usr/bin/env bash
# Prints the path of a free-threaded CPython, building it first unless the cache holds a valid one.
#
#   bash tools/free-threaded-python.sh            # e.g. ~/.cache/brask_queue/python-3.13t/bin/python3.13t
#   BRASK_FREE_THREADED=3.14 bash tools/free-threaded-python.sh   # 3.14t instead of 3.13t
#   BRASK_JOBS=8 bash tools/free-threaded-python.sh
#
# The source is CPython's release tarball from Debian's python3.N source package, fetched once
# and kept by tools/cpython-from-debian.sh. It is built with `./configure --disable-gil`
# (CPython's usual -O3; no PGO, which would triple the time). 3.13 is the default: trixie's
# python3.13 is there to fetch; python3.14 is listed by sid's index but its files were not on
# the mirror when last tried.
#
# The interpreter lives in ${BRASK_CACHE:-~/.cache/brask_queue}/python-3.Nt and is reused by
# every later run while python-3.Nt.stamp says it is what this script would build now: its
# first line is the recipe (the source package, version and tarball hash, and the configure
# line), its second the hash of the tree (every name, mode, time and byte but byte code, which
# the interpreter writes there itself). Another recipe or a changed tree is built again; the
# check takes a few seconds. The interpreter is built in a staging folder beside it, and only
# once it has passed its checks does it replace the old one and get its stamp, so a build that
# was cut short is never taken for a finished one; a lock keeps two concurrent runs from
# building it twice. Everything but the final path goes to stderr, so callers can write
# PY=$(bash tools/free-threaded-python.sh).
set -euo pipefail
# shellcheck source=tools/cpython-from-debian.sh
. "$(dirname "${BASH_SOURCE[0]}")/cpython-from-debian.sh"

CACHE=${BRASK_CACHE:-$HOME/.cache/brask_queue}
JOBS=${BRASK_JOBS:-$(nproc)}
MINOR=${BRASK_FREE_THREADED:-3.13}
CONFIGURE=(--disable-gil --without-ensurepip --disable-test-modules)
# pip comes from the wheel that CPython bundles for ensurepip, as `make install` would put it
# there, but installed by hand: ensurepip runs pip with the build tree's interpreter, whose
# prefix is the cache's, so while an older interpreter is there pip finds itself "already
# satisfied" and leaves the new tree without pip.
PIP=(install --no-cache-dir --no-index --ignore-installed --root-user-action=ignore)
BUILD_DEPS=(build-essential pkg-config libffi-dev zlib1g-dev libssl-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev libncurses-dev uuid-dev xz-utils)

log() { printf 'free-threaded-python: %s\n' "$*" >&2; }

case $MINOR in
3.13 | 3.14) ;;
*)
    log "BRASK_FREE_THREADED is 3.13 or 3.14, not $MINOR"
    exit 2
    ;;
esac
pkg=python$MINOR
prefix=$CACHE/python-${MINOR}t
python=$prefix/bin/python${MINOR}t
stamp=$prefix.stamp

# An interpreter counts only if it runs with the lock off and has pip and the modules pip needs.
usable() {
    [ -x "$1" ] && "$1" -c '
import sys, ssl, zlib, ctypes, lzma, bz2, sqlite3
sys.exit(sys._is_gil_enabled())' >/dev/null 2>&1 && "$1" -m pip --version >/dev/null 2>&1
}

# Directories' times are left out: writing byte code makes a __pycache__ in them.
tree_hash() {
    (cd "$1" && find . -name __pycache__ -prune -o ! -type d -print0 | LC_ALL=C sort -z |
        tar --null --no-recursion --numeric-owner -cf - -T -) | sha256sum | cut -d' ' -f1
}

# What the interpreter is built from and how; fails while the source is not kept.
recipe() {
    local id
    id=$(python_source_id "$pkg") || return 1
    echo "$id ./configure ${CONFIGURE[*]}; pip ${PIP[*]} ensurepip's wheel"
}

# Succeeds, saying why, where the cached interpreter is not the one that recipe $1 builds.
stale() {
    if [ ! -d "$prefix" ]; then
        echo "there is none"
    elif [ ! -f "$stamp" ]; then
        echo "it has no stamp"
    elif [ "$(sed -n 1p "$stamp")" != "$1" ]; then
        echo "built from another recipe ($(sed -n 1p "$stamp"))"
    elif [ "$(sed -n 2p "$stamp")" != "$(tree_hash "$prefix")" ]; then
        echo "its files changed since it was built"
    elif ! usable "$python"; then
        echo "it fails its checks (lock off, pip, ssl, zlib, ctypes, lzma, bz2, sqlite3)"
    else
        return 1
    fi
}

if expected=$(recipe) && ! stale "$expected" >/dev/null; then
    echo "$python"
    exit 0
fi

mkdir -p "$CACHE"
exec 9>"$CACHE/.free-threaded-python.lock"
if ! flock -n 9; then
    log "another run is building the interpreter; waiting for it"
    flock 9
fi
tarball=$(python_source "$pkg")
expected=$(recipe)
if ! why=$(stale "$expected"); then
    echo "$python"
    exit 0
fi
if [ -e "$prefix" ]; then log "$prefix is built again: $why"; fi

missing=()
for dep in "${BUILD_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'ok installed' || missing+=("$dep")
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

log "building $(basename "$tarball") as $prefix with -j$JOBS"
started=$(date +%s)
tree=$(python_build "$tarball" "$work" "$prefix" "$JOBS" "${CONFIGURE[@]}") || {
    log "the build failed"
    exit 1
}
wheel=$(ls "$tree"/Lib/ensurepip/_bundled/pip-*.whl)
(cd "$tree" && ./python -W ignore::DeprecationWarning "$wheel/pip" "${PIP[@]}" -q \
    --no-warn-script-location --root "$work/root" "$wheel") >&2 || {
    log "installing pip failed"
    exit 1
}
if ! usable "$work/root$python"; then
    log "the built interpreter failed its checks (lock off, pip, ssl, zlib, ctypes, lzma, bz2, sqlite3)"
    exit 1
fi
# The same file system as the cache, so each rename is atomic; the old tree goes with $work.
rm -f "$stamp"
if [ -e "$prefix" ]; then mv -T "$prefix" "$work/old"; fi
mv -T "$work/root$prefix" "$prefix"
printf '%s\n%s\n' "$expected" "$(tree_hash "$prefix")" >"$work/stamp"
mv "$work/stamp" "$stamp"
log "built in $(($(date +%s) - started)) s"
echo "$python"
