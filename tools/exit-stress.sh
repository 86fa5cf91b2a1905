#!/usr/bin/env bash
# Repeats the interpreter-exit, Ctrl-C and fork tests on every CPython (3.8 on)
# found on the machine.
#
#   bash tools/exit-stress.sh            # 20 runs of each case
#   BRASK_EXIT_RUNS=50 bash tools/exit-stress.sh
#
# One abi3 wheel is built and installed into a fresh environment per CPython.
# Then:
#   * tests/python/test_exit.py runs once, and itself runs every exit case
#     BRASK_EXIT_RUNS times on each of those interpreters;
#   * the Ctrl-C cases (signal handlers during push and get_blocking waits) and
#     tests/python/test_fork.py run BRASK_EXIT_RUNS times on each interpreter.
# The run fails if any of them failed, and names which.
#
# BRASK_EXIT_STRESS_DIR sets the work directory (default build/exit-stress),
# BRASK_EXIT_WHEEL a wheel to test instead of building one (nox's exit_stress
# gives it the portable wheel), BRASK_EXIT_VERSIONS the minor versions to test
# ("3.8 3.13"; default every one found).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${BRASK_EXIT_STRESS_DIR:-$root/build/exit-stress}"
runs="${BRASK_EXIT_RUNS:-20}"
ctrl_c="signal_handlers_run_during_waits or interrupted_get_blocking"

mkdir -p "$work"

# One interpreter per minor version, the highest patch release (tools/pythons.py,
# as for nox and the tests).
build_python="${PYTHON:-python3}"
declare -A by_minor=()
while read -r version exe; do
  minor="${version#3.}"
  by_minor[${minor%%.*}]="$version|$exe"
done < <("$build_python" "$root/tools/pythons.py")
if [[ -n "${BRASK_EXIT_VERSIONS:-}" ]]; then
  declare -A wanted=()
  for v in $BRASK_EXIT_VERSIONS; do wanted[${v#3.}]=1; done
  for minor in "${!by_minor[@]}"; do
    [[ -n "${wanted[$minor]:-}" ]] || unset "by_minor[$minor]"
  done
fi
if ((${#by_minor[@]} == 0)); then
  echo "no CPython 3.8 or later found${BRASK_EXIT_VERSIONS:+ among $BRASK_EXIT_VERSIONS}" >&2
  exit 1
fi

if [[ -n "${BRASK_EXIT_WHEEL:-}" ]]; then
  wheel="$BRASK_EXIT_WHEEL"
  [[ -f "$wheel" ]] || { echo "no such wheel: $wheel" >&2; exit 1; }
else
  echo "== building the abi3 wheel"
  rm -rf "$work/dist"
  "$build_python" -m pip wheel -q --no-deps "$root" -w "$work/dist" -C build-dir="$work/build" || exit 1
  wheel="$(ls "$work"/dist/brask_queue-*.whl)"
fi

venv_pythons=()
for minor in $(printf '%s\n' "${!by_minor[@]}" | sort -n); do
  exe="${by_minor[$minor]#*|}"
  venv="$work/venv-3.$minor"
  echo "== environment for $("$exe" -V 2>&1) ($exe)"
  if "$exe" -m venv --clear "$venv" &&
    "$venv/bin/python" -m pip install -q --upgrade pip &&
    "$venv/bin/python" -m pip install -q "$wheel" pytest pytest-timeout hypothesis pytest-repeat; then
    venv_pythons+=("$venv/bin/python")
  else
    echo "could not set up an environment for $exe: skipped" >&2
  fi
done

failed=()
run() {
  local name=$1
  shift
  echo
  echo "======== $name"
  if (cd "$root" && "$@"); then
    echo "======== $name: ok"
  else
    echo "======== $name: FAILED"
    failed+=("$name")
  fi
}

# test_exit.py covers every interpreter listed here by itself, and no other.
first="${venv_pythons[0]}"
pythons_list="$(IFS=:; echo "${venv_pythons[*]}")"
run "exit cases, $runs runs each, on every interpreter" \
  env BRASK_EXIT_RUNS="$runs" BRASK_EXIT_PYTHONS="$pythons_list" BRASK_OTHER_PYTHONS=0 \
  "$first" -m pytest -p no:cacheprovider -q tests/python/test_exit.py

for py in "${venv_pythons[@]}"; do
  v="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  run "Ctrl-C cases x $runs on $v" \
    "$py" -m pytest -p no:cacheprovider -q --count "$runs" tests/python/test_retrieval.py -k "$ctrl_c"
  run "fork cases x $runs on $v" \
    "$py" -m pytest -p no:cacheprovider -q --count "$runs" tests/python/test_fork.py
done

echo
if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all exit, Ctrl-C and fork cases passed on: $(printf '%s ' "${venv_pythons[@]}")"
