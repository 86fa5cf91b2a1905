#!/usr/bin/env bash
# Runs a workload that exercises every path of the extension under Valgrind's
# memcheck, and fails on any leak or memory error in the extension's own code.
#
#   bash tools/valgrind-leaks.sh
#
# The interpreter leaves much of its own memory to the dying process, so
# memcheck reports many blocks at exit. Only records whose allocation stack
# (or, for errors, whose stack) passes through the extension count: a leaked
# Python object made by the extension is allocated under one of its frames,
# while the interpreter's own leftovers are not. The extension is built with
# debug information so that its frames have names.
#
# BRASK_VALGRIND_DIR sets the work directory (default build/valgrind-leaks),
# PYTHON the interpreter to build the environment from (default python3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${BRASK_VALGRIND_DIR:-$root/build/valgrind-leaks}"
python="${PYTHON:-python3}"
venv="$work/venv"

if ! command -v valgrind >/dev/null; then
  echo "valgrind not found (Debian: apt-get install valgrind)" >&2
  exit 1
fi

echo "== building the extension with debug information"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$root" \
  -C build-dir="$work/build" -C cmake.build-type=RelWithDebInfo

mkdir -p "$work"
# The workload, the suppressions and the report's reader live beside this
# script, where ruff sees the Python.
workload="$root/tools/valgrind_workload.py"
supp="$root/tools/valgrind.supp"
xml="$work/memcheck.xml"
echo "== running the workload under valgrind (slow)"
PYTHONMALLOC=malloc valgrind \
  --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --num-callers=40 \
  --suppressions="$supp" --xml=yes --xml-file="$xml" \
  "$venv/bin/python" "$workload" 2>"$work/workload.stderr"
if ! grep -q "workload done" "$work/workload.stderr"; then
  echo "the workload did not finish:" >&2
  tail -20 "$work/workload.stderr" >&2
  exit 1
fi

"$venv/bin/python" "$root/tools/valgrind_report.py" "$xml"
