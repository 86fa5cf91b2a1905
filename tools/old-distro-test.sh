#!/usr/bin/env bash
# Installs a built wheel on an older Debian made here, and runs the whole
# Python suite there: the proof that the portable wheel needs no newer glibc
# or C++ runtime than that system has.
#
#   bash tools/old-distro-test.sh build/nox-dist/brask_queue-*.whl   # as root
#   BRASK_OLD_SUITE=bookworm bash tools/old-distro-test.sh WHEEL     # another release
#   bash tools/old-distro-test.sh --root-only   # only make the Debian, for a later run
#
# debootstrap makes a minimal Debian (default bullseye: glibc 2.31, CPython
# 3.9) under build/old-distro/SUITE, kept for later runs of the same clone.
# Its own python3 makes a fresh environment, where its pip installs the wheel
# with the `test` extra (from PyPI) as a user's pip would there; the suite
# runs in a chroot, from a copy of the checkout that holds no brask_queue
# sources, so it can only import the installed wheel.
# Mounts live in a mount namespace of their own and vanish with it.
#
# Needs root (debootstrap, chroot, mount). BRASK_OLD_MIRROR sets the Debian
# mirror (default http://deb.debian.org/debian; releases past their end of
# life are on http://archive.debian.org/debian), BRASK_OLD_DIR the work
# directory. Arguments after the wheel go to pytest.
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
fs="$work/$suite"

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

if [[ ! -f "$fs/.complete" ]]; then
  echo "== debootstrap $suite from $mirror into $fs"
  rm -rf "$fs"
  mkdir -p "$work"
  debootstrap --variant=minbase --include=python3,python3-venv,binutils \
    "$suite" "$fs" "$mirror" >"$work/debootstrap-$suite.log" 2>&1 || {
    tail -20 "$work/debootstrap-$suite.log" >&2
    echo "debootstrap of $suite failed; its log: $work/debootstrap-$suite.log" >&2
    exit 1
  }
  touch "$fs/.complete"
fi
if $root_only; then
  echo "== Debian $suite is ready in $fs"
  exit 0
fi

in_root() {
  chroot "$fs" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
py_version="$(in_root python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
glibc="$(in_root getconf GNU_LIBC_VERSION)"
arch="$(in_root uname -m)"
echo "== $suite: $glibc, CPython $(in_root python3 -c 'import platform; print(platform.python_version())'), $arch"

# A fresh copy of the checkout without the package's sources, the build
# trees or any environment.
stage="$fs/brask"
rm -rf "$stage"
mkdir -p "$stage/wheels" "$stage/checkout"
tar -C "$root" --exclude=./build --exclude=./.git --exclude='./.venv*' --exclude=./.nox \
  --exclude=./src --exclude='*/__pycache__' -cf - . | tar -C "$stage/checkout" -xf -

cp "$wheel" "$stage/wheels/"
# pip in the chroot fetches the test extra's packages itself, trusting what
# this machine trusts (a proxy that inspects TLS has its own authority here).
ca_bundle="${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}"
if [[ -f "$ca_bundle" ]]; then
  mkdir -p "$fs/etc/ssl/certs"
  cp "$ca_bundle" "$fs/etc/ssl/certs/host-ca-bundle.crt"
fi

echo "== installing $(basename "$wheel") and running the Python suite in the chroot"
# The chroot's pytest arguments, each quoted for the inner shell.
pytest_args=""
for a in "$@"; do pytest_args+=" $(printf '%q' "$a")"; done
cp /etc/resolv.conf "$fs/etc/resolv.conf" 2>/dev/null || true
unshare --mount --propagation private /bin/sh -eu -c '
  fs=$1
  mount -t proc proc "$fs/proc"
  mount --rbind /dev "$fs/dev"
  mount -t tmpfs tmpfs "$fs/tmp"
  exec chroot "$fs" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca-bundle.crt PIP_DISABLE_PIP_VERSION_CHECK=1 /bin/sh -eu -c "
    python3 -m venv --clear /venv
    /venv/bin/python -m pip install -q \"\$(ls /brask/wheels/*.whl)[test]\"
    cd /brask/checkout
    /venv/bin/python -c \"import brask_queue, sys; assert brask_queue.__file__.startswith(sys.prefix), brask_queue.__file__\"
    exec /venv/bin/python -m pytest -p no:cacheprovider $2
  "
' sh "$fs" "$pytest_args"
echo "== the Python suite passed on Debian $suite ($glibc, CPython $py_version, $arch)"
