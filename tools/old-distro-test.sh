#!/usr/bin/env bash
# Installs a built wheel on an older Debian made here, and runs the Python
# suite there: the proof that the portable wheel needs no newer glibc or C++
# runtime than that system has.
#
#   bash tools/old-distro-test.sh build/nox-dist/brask_queue-*.whl   # as root
#   BRASK_OLD_SUITE=bookworm bash tools/old-distro-test.sh WHEEL     # another release
#   bash tools/old-distro-test.sh --root-only   # only make the Debian, for a later run
#
# debootstrap makes a minimal Debian (default bullseye: glibc 2.31, CPython
# 3.9) under BRASK_CACHE (default ~/.cache/brask_queue), where every clone on
# the machine finds it. That root is never written to: each run works in an
# overlay of its own on top of it (under the work directory), so that runs
# side by side cannot meet, and nothing a run did is there for the next. The
# root is made whole, checked and only then put in place, with a record of
# what it was made from and the hash of all it holds; a root whose record or
# hash does not match (another suite or package list, a change, a half-made
# copy), or that is older than BRASK_OLD_MAX_AGE_DAYS (default 7: the
# release's updates), is made again, under a lock that runs side by side
# share.
#
# In the overlay, the Debian's own python3 makes a fresh environment, where
# its pip installs the wheel with the `test` extra (from PyPI) as a user's pip
# would there; the suite runs in a chroot, from a copy of the checkout that
# holds no brask_queue sources, so it can only import the installed wheel.
# Mounts live in a mount namespace of their own and vanish with it.
#
# Needs root (debootstrap, chroot, mount). BRASK_OLD_MIRROR sets the Debian
# mirror (default http://deb.debian.org/debian; releases past their end of
# life are on http://archive.debian.org/debian), BRASK_OLD_DIR the work
# directory (default build/old-distro). Arguments after the wheel go to
# pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root_only=false
if [[ "${1:-}" == --root-only ]]; then
  root_only=true
elif (($# < 1)) || [[ ! -f "$1" ]]; then
  echo "usage: bash tools/old-distro-test.sh WHEEL [pytest arguments] | --root-only" >&2
  exit 2
else
  wheel="$(realpath "$1")"
fi
shift
suite="${BRASK_OLD_SUITE:-bullseye}"
mirror="${BRASK_OLD_MIRROR:-http://deb.debian.org/debian}"
work="${BRASK_OLD_DIR:-$root/build/old-distro}"
cache="${BRASK_CACHE:-$HOME/.cache/brask_queue}"
base="$cache/old-distro-$suite"
stamp="$base.stamp"
include=python3,python3-venv,binutils
max_age="${BRASK_OLD_MAX_AGE_DAYS:-7}"
# What the root is made from; a root made otherwise is made again.
recipe="debootstrap --variant=minbase --include=$include $suite"

if ((EUID != 0)); then
  echo "tools/old-distro-test.sh needs root (debootstrap, chroot and mount)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  if ! command -v apt-get >/dev/null; then
    echo "debootstrap not found, and no apt-get to install it with" >&2
    exit 1
  fi
  echo "== installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

in_root() {
  # No byte code: the cached root is only ever read.
  chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1 "${@:2}"
}
# Every name, kind, mode, owner, time and byte of a root.
content_hash() {
  tar -C "$1" --sort=name --numeric-owner -cf - . | sha256sum | cut -d' ' -f1
}
root_is_valid() {
  [[ -d "$base" && -f "$stamp" ]] || return 1
  # The release's updates reach a fresh machine's root; a kept one follows
  # them within max_age days.
  [[ -n "$(find "$stamp" -mtime "-$max_age")" ]] || return 1
  [[ "$(sed -n 1p "$stamp")" == "$recipe" ]] || return 1
  [[ "$(sed -n 2p "$stamp")" == "$(content_hash "$base")" ]] || return 1
  in_root "$base" python3 -c 'import ensurepip, venv' 2>/dev/null
}

mkdir -p "$cache" "$work" "$base-pip"
# Held shared while a run uses the root, exclusive while one checks or makes it.
exec 9>"$cache/.old-distro-$suite.lock"
flock -x 9
if ! root_is_valid; then
  echo "== debootstrap $suite from $mirror into $base"
  fresh="$(mktemp -d "$cache/.build-old-distro-$suite.XXXXXX")"
  log="$work/debootstrap-$suite.log"
  debootstrap --variant=minbase --include="$include" \
    "$suite" "$fresh/root" "$mirror" >"$log" 2>&1 || {
    tail -20 "$log" >&2
    rm -rf "$fresh"
    echo "debootstrap of $suite failed; its log: $log" >&2
    exit 1
  }
  if ! in_root "$fresh/root" python3 -c 'import ensurepip, venv'; then
    rm -rf "$fresh"
    echo "the new $suite root has no working python3 with venv" >&2
    exit 1
  fi
  rm -rf "$base" "$stamp"
  mv "$fresh/root" "$base"
  rmdir "$fresh"
  printf '%s\n%s\n' "$recipe" "$(content_hash "$base")" >"$stamp"
fi
flock -s 9
if $root_only; then
  echo "== Debian $suite is ready in $base"
  exit 0
fi

py_version="$(in_root "$base" python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
glibc="$(in_root "$base" getconf GNU_LIBC_VERSION)"
arch="$(in_root "$base" uname -m)"
echo "== $suite: $glibc, CPython $(in_root "$base" python3 -c 'import platform; print(platform.python_version())'), $arch"

# The run's own layer over the root: what it writes lands in $upper, and
# whatever is put there now shows in the chroot.
upper="$work/upper"
rm -rf "$upper" "$work/overlay-work" "$work/merged"
mkdir -p "$upper" "$work/overlay-work" "$work/merged"

# A fresh copy of the checkout without the package's sources, the build
# trees or any environment.
stage="$upper/brask"
mkdir -p "$stage/wheels" "$stage/checkout"
tar -C "$root" --exclude=./build --exclude=./.git --exclude='./.venv*' --exclude=./.nox \
  --exclude=./src --exclude='*/__pycache__' -cf - . | tar -C "$stage/checkout" -xf -

cp "$wheel" "$stage/wheels/"
# pip in the chroot fetches the test extra's packages itself, trusting what
# this machine trusts (a proxy that inspects TLS has its own authority here).
ca_bundle="${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}"
mkdir -p "$upper/etc/ssl/certs"
if [[ -f "$ca_bundle" ]]; then
  cp "$ca_bundle" "$upper/etc/ssl/certs/host-ca-bundle.crt"
fi
cp /etc/resolv.conf "$upper/etc/resolv.conf" 2>/dev/null || true

echo "== installing $(basename "$wheel") and running the Python suite in the chroot"
# The chroot's pytest arguments, each quoted for the inner shell.
pytest_args=""
for a in "$@"; do pytest_args+=" $(printf '%q' "$a")"; done
unshare --mount --propagation private /bin/sh -eu -c '
  base=$1 work=$3
  fs=$work/merged
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$fs"
  mount -t proc proc "$fs/proc"
  mount --rbind /dev "$fs/dev"
  mount -t tmpfs tmpfs "$fs/tmp"
  # pip checks what its cache gives it against the index hashes.
  mkdir -p "$fs/root/.cache/pip"
  mount --bind "$base-pip" "$fs/root/.cache/pip"
  exec chroot "$fs" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca-bundle.crt PIP_DISABLE_PIP_VERSION_CHECK=1 /bin/sh -eu -c "
    python3 -m venv --clear /venv
    /venv/bin/python -m pip install -q \"\$(ls /brask/wheels/*.whl)[test]\"
    cd /brask/checkout
    /venv/bin/python -c \"import brask_queue, sys; assert brask_queue.__file__.startswith(sys.prefix), brask_queue.__file__\"
    exec /venv/bin/python -m pytest -p no:cacheprovider $2
  "
' sh "$base" "$pytest_args" "$work"
echo "== the Python suite passed on Debian $suite ($glibc, CPython $py_version, $arch)"
