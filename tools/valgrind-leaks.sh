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
workload="$work/workload.py"
cat >"$workload" <<'EOF'
# Every way in and out of the extension, then a wait until every worker
# thread has ended, so that whatever is still allocated is a leak.
import gc
import os
import sys
import time

from brask_queue import PyAsyncQueue, PyProcessedResult, PyQueueStats


def threads():
    return len(os.listdir("/proc/self/task"))


base = threads()


def wait_threads_gone():
    deadline = time.monotonic() + 120
    while threads() != base:
        assert time.monotonic() < deadline, "worker threads did not end"
        time.sleep(0.01)


def work(i, d):
    if i % 5 == 0:
        raise ValueError("bad \udc80 %d" % i)
    if i % 7 == 0:
        return object()
    if i % 11 == 0:
        return [1, 2, 300]
    if i % 3 == 0:
        return "text %d" % i
    return d[::-1]


for mode in (0, 1):
    for buffer_size in (0, 2, 64):
        # Results: all fetched, some left unfetched, items left buffered.
        q = PyAsyncQueue(mode, buffer_size)
        q.start_with_results(work, 3)
        for n in range(60):
            q.push(b"item %d" % n)
        for _ in range(40):
            r = q.get_blocking()
            repr(r), r.id, r.result, r.error, r.is_error()
        repr(q.get_stats())
        del q

        # Fire and forget, with failures written to standard error.
        q = PyAsyncQueue(mode, buffer_size)
        q.start(work, 2)
        for n in range(30):
            q.push(b"f %d" % n)
        del q

        # Never started, items buffered.
        q = PyAsyncQueue(mode, max(buffer_size, 1))
        try:
            for n in range(3):
                q.push(b"never")
        except TypeError:
            pass
        del q

# Errors of every kind.
q = PyAsyncQueue()
for call in (
    lambda: PyAsyncQueue(256),
    lambda: PyAsyncQueue(None),
    lambda: PyAsyncQueue(1, -1),
    lambda: PyAsyncQueue(1, 2**64 - 1),
    lambda: PyAsyncQueue(1, 2, 3),
    lambda: PyAsyncQueue(bogus=1),
    lambda: q.push("str"),
    lambda: q.push(),
    lambda: q.push(b"", data=b""),
    lambda: q.set_mode(1.5),
    lambda: q.start(work, -1),
    lambda: q.get_blocking(),
    lambda: PyQueueStats(),
    lambda: PyProcessedResult(1),
):
    try:
        call()
    except BaseException:
        pass
q.start_with_results(work, 0)
for call in (lambda: q.push(b"x"), lambda: q.get_blocking(), lambda: q.start(work, 1)):
    try:
        call()
    except BaseException:
        pass
del q

gc.collect()
wait_threads_gone()
gc.collect()
print("workload done", file=sys.stderr)
EOF

supp="$work/suppressions.supp"
cat >"$supp" <<'EOF'
{
   thread-local storage of threads that are still being torn down
   Memcheck:Leak
   match-leak-kinds: possible
   ...
   fun:_dl_allocate_tls
   ...
}
EOF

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

"$venv/bin/python" - "$xml" <<'EOF'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
ours, theirs = [], 0
for error in root.iter("error"):
    kind = error.findtext("kind")
    stack = error.find("stack")
    frames = [] if stack is None else stack.findall("frame")
    if any("_brask_queue" in (f.findtext("obj") or "") for f in frames):
        ours.append((kind, error, frames))
    else:
        theirs += 1
print(f"memcheck records outside the extension (the interpreter's own): {theirs}")
if not ours:
    print("no leak and no memory error in the extension's own code")
    sys.exit(0)
print(f"{len(ours)} record(s) in the extension's own code:")
for kind, error, frames in ours:
    what = error.findtext("xwhat/text") or error.findtext("what")
    print(f"\n{kind}: {what}")
    for f in frames:
        fn = f.findtext("fn") or "?"
        where = f.findtext("file")
        line = f.findtext("line")
        loc = f"{where}:{line}" if where else (f.findtext("obj") or "")
        print(f"    {fn}  {loc}")
sys.exit(1)
EOF
