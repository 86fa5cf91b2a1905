# CPython from Debian's source packages: the release tarball, fetched once and kept, and its
# build. Sourced, not run, by tools/free-threaded-python.sh and tools/tsan-free-threaded.sh:
#
#   . tools/cpython-from-debian.sh
#   tarball=$(python_source python3.13)   # the kept tarball's path, fetched first if need be
#   python_source_id python3.13           # "python3.13 3.13.15-1 FILE SHA256" of the kept one
#   tree=$(python_build "$tarball" "$work" "$prefix" 4 --disable-gil)   # see python_build
#
# No registry reachable from our machines ships a prebuilt free-threaded
# interpreter, but Debian's source packages carry CPython's own release
# tarball. The fetch reads the indexes of SUITES below with a private apt
# configuration (deb-src lines only, its own lists and cache), so the
# machine's own apt sources are left as they are, and tries every version they
# list, newest first: an index can list versions whose files the mirror no
# longer (or not yet) has.
#
# Kept in ${BRASK_CACHE:-~/.cache/brask_queue}/debian-sources: one tarball per
# package and PKG.source, its record (package, version, file, SHA-256). apt
# checked the file against the signed index when it came; the hash then finds
# a tarball that changed since. One that does not match its record is
# fetched again. A lock keeps two runs from fetching at once.
#
# BRASK_DEBIAN_MIRROR sets the mirror (default http://deb.debian.org/debian).

DEBIAN_SOURCE_SUITES=(sid experimental forky trixie-backports trixie)

_debian_sources() { echo "${BRASK_CACHE:-$HOME/.cache/brask_queue}/debian-sources"; }

# The record of PKG's kept tarball; fails if there is none or it is not whole.
python_source_id() {
    local dir record pkg version file sum
    dir=$(_debian_sources)
    record=$dir/$1.source
    [ -f "$record" ] && read -r pkg version file sum <"$record" || return 1
    [ "$pkg" = "$1" ] && [ -f "$dir/$file" ] || return 1
    [ "$(sha256sum <"$dir/$file" | cut -d' ' -f1)" = "$sum" ] || return 1
    echo "$pkg $version $file $sum"
}

# Prints the path of PKG's tarball, fetching it first unless it is kept. The
# log goes to stderr.
python_source() (
    set -euo pipefail
    local pkg=$1 dir id work apt_root opts versions version tarball sum
    dir=$(_debian_sources)
    log() { printf 'cpython-from-debian: %s\n' "$*" >&2; }
    # `|| exit`: a caller that tests the status turns `set -e` off in here.
    mkdir -p "$dir" && exec 8>"$dir/.lock" && flock 8 || exit 1
    if id=$(python_source_id "$pkg"); then
        echo "$dir/$(cut -d' ' -f3 <<<"$id")"
        exit 0
    fi
    work=$(mktemp -d "$dir/.fetch.XXXXXX") || exit 1
    trap 'rm -rf "$work"' EXIT
    apt_root=$work/apt
    mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial" "$work/src"
    for suite in "${DEBIAN_SOURCE_SUITES[@]}"; do
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
            "${BRASK_DEBIAN_MIRROR:-http://deb.debian.org/debian} $suite main"
    done >"$apt_root/sources.list"
    opts=(
        -o "Dir::Etc::SourceList=$apt_root/sources.list"
        -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=$apt_root/lists"
        -o "Dir::Cache=$apt_root/cache"
        # The development suites' indexes are often past their stated validity on mirrors.
        -o "Acquire::Check-Valid-Until=false"
        -o "APT::Sandbox::User=root"
    )
    log "reading Debian's source indexes (${DEBIAN_SOURCE_SUITES[*]})"
    apt-get "${opts[@]}" -qq update >&2 || exit 1
    versions=$(apt-cache "${opts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' |
        sort -u | sort -r -V || true)
    [ -n "$versions" ] || log "no index lists $pkg"
    for version in $versions; do
        log "fetching $pkg $version"
        if (cd "$work/src" && apt-get "${opts[@]}" -q source --download-only "$pkg=$version" \
            >"$work/fetch.log" 2>&1); then
            tarball=$(ls "$work/src/${pkg}"_*.orig.tar.* 2>/dev/null | head -n1 || true)
            if [ -n "$tarball" ]; then
                sum=$(sha256sum <"$tarball" | cut -d' ' -f1)
                # The record goes last: a tarball without one counts for nothing.
                rm -f "$dir/$pkg.source" "$dir/${pkg}"_*.orig.tar.*
                mv "$tarball" "$dir/"
                echo "$pkg $version $(basename "$tarball") $sum" >"$work/record"
                mv "$work/record" "$dir/$pkg.source"
                echo "$dir/$(basename "$tarball")"
                exit 0
            fi
        fi
        # "Err:1 URL (dsc)" and, on the next line, why (most often a 404).
        { grep -A1 -m1 '^Err:' "$work/fetch.log" || grep -m1 '^E:' "$work/fetch.log" || true; } |
            tr -s ' \n' ' ' | sed 's/^/  /; s/$/\n/' >&2
        rm -f "$work/src"/*
    done
    log "no source package of $pkg could be fetched"
    exit 1
)

# python_build TARBALL WORK PREFIX JOBS CONFIGURE_ARG...: unpacks TARBALL into WORK/src,
# configures it for PREFIX, builds it with JOBS jobs and installs it into WORK/root (so the
# interpreter is WORK/root/PREFIX/bin/...), and prints the source tree's path. The build's log is
# WORK/build.log; on failure its end goes to stderr.
python_build() {
    local tarball=$1 work=$2 prefix=$3 jobs=$4 tree
    shift 4
    # Callers test its status, which turns `set -e` off in here: each step is chained.
    mkdir -p "$work/src" && tar -xf "$tarball" -C "$work/src" || return 1
    tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
    [ -n "$tree" ] || return 1
    (
        cd "$tree" &&
            ./configure --quiet --prefix="$prefix" "$@" &&
            make -s -j"$jobs" &&
            make -s install DESTDIR="$work/root"
    ) >"$work/build.log" 2>&1 || {
        tail -n 40 "$work/build.log" >&2
        return 1
    }
    echo "$tree"
}
