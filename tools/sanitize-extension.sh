#!/usr/bin/env bash
# Builds the extension itself with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs the Python test suite against it.
#
#   bash tools/sanitize-extension.sh                  # the whole Python suite
#   bash tools/sanitize-extension.sh -k stress -x     # arguments go to pytest
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into it (and, through the environment, into every interpreter the tests
# start). Python objects are allocated with malloc, so that a use of a freed
# object is seen too. It is built at -O1, where AddressSanitizer finds what it
# finds at -O2 and g++ takes half as long over it. Leak detection is off: the interpreter does not free
# everything at exit (tools/valgrind-leaks.sh looks for leaks instead).
#
# AddressSanitizer writes each report to a file under the work directory;
# UndefinedBehaviorSanitizer writes to standard error, which the tests that
# start interpreters check, and which is kept in the run's log. The run fails
# on any report, whatever pytest said, and prints them. BRASK_SANITIZE_DIR sets
# the work directory (default build/sanitize-extension), PYTHON the
# interpreter to build the environment from (default python3), CXX the
# compiler (default g++).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${BRASK_SANITIZE_DIR:-$root/build/sanitize-extension}"
python="${PYTHON:-python3}"
cxx="${CXX:-g++}"
venv="$work/venv"
reports="$work/reports"

echo "== building the extension with -fsanitize=address,undefined"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q pytest pytest-timeout pytest-xdist hypothesis
CXX="$cxx" "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$root" \
  -C build-dir="$work/build" \
  -C cmake.build-type=RelWithDebInfo \
  -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  -C cmake.define.BRASK_SANITIZE=address,undefined

so="$("$venv/bin/python" -c 'import glob, os, sysconfig; print(glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "brask_queue", "_brask_queue*.so"))[0])')"
# Not grep -q: under pipefail, a grep that stops reading at its first match
# can fail the pipeline (the writer gets SIGPIPE).
if ! ldd "$so" | grep libasan >/dev/null; then
  echo "the installed extension is not built with AddressSanitizer: $so" >&2
  exit 1
fi

asan="$("$cxx" -print-file-name=libasan.so)"
ubsan="$("$cxx" -print-file-name=libubsan.so)"
for lib in "$asan" "$ubsan"; do
  if [[ ! -e "$lib" ]]; then
    echo "sanitizer runtime not found: $lib" >&2
    exit 1
  fi
done

rm -rf "$reports"
mkdir -p "$reports"

echo "== Python tests with $(basename "$asan") and $(basename "$ubsan") preloaded"
status=0
(
  cd "$root"
  export LD_PRELOAD="$asan:$ubsan"
  export PYTHONMALLOC=malloc
  # halt_on_error: a report ends the process that made it, so its test fails.
  # allocator_may_return_null: an impossible ring is a MemoryError, as without
  # the sanitizer, not an abort.
  export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
  export BRASK_UNDER_SANITIZER=1
  "$venv/bin/python" -m pytest -p no:cacheprovider "$@" 2>&1 | tee "$work/pytest.log"
  exit "${PIPESTATUS[0]}"
) || status=$?

# UndefinedBehaviorSanitizer writes to standard error whatever log_path says;
# a report that a test captured shows up in the test's output.
if grep -n -e "runtime error:" -e "ERROR: AddressSanitizer" "$work/pytest.log" >"$work/in-output.txt"; then
  echo
  echo "== sanitizer reports in the test output:"
  cat "$work/in-output.txt"
  status=1
fi

# With allocator_may_return_null the runtime still notes each refused
# allocation; such a note alone is expected, anything else is a report.
shopt -s nullglob
found=()
for f in "$reports"/*; do
  if grep -v -e "WARNING: AddressSanitizer failed to allocate" -e '^[[:space:]]*$' "$f" | grep . >/dev/null; then
    found+=("$f")
  fi
done
if ((${#found[@]})); then
  echo
  echo "== ${#found[@]} sanitizer report(s):"
  for f in "${found[@]}"; do
    echo "---- $f"
    cat "$f"
  done
  exit 1
fi
echo "== no sanitizer report"
exit "$status"
