#!/usr/bin/env bash
# Runs the test suite of one build (without the soak) several times in a row
# while one CPU-bound process per core runs beside it, and reports every test
# that failed in any run, with the run numbers. A test that depends on the
# machine's speed shows here. Exits 1 when any test failed in any run.
#   bash scripts/stress_test.sh [--preset P] [runs] [ctest options...]
# P is default (the default), asan or tsan; runs is 3 by default. E.g.
# `bash scripts/stress_test.sh --preset asan 2 -j 8` for two runs of the
# sanitizer build, eight tests at a time. Builds the preset first (bash
# scripts/test.sh installs what it needs). The output of each run is kept in
# build/<preset>/stress/run-<n>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: $0 [--preset default|asan|tsan] [runs] [ctest options...]"
preset=default
if [ "${1:-}" = --preset ]; then
  preset=${2:-}
  shift 2 || shift
fi
case "$preset" in default | asan | tsan) ;; *) echo "$usage" >&2; exit 2 ;; esac
runs=${1:-3}
shift || true
case "$runs" in '' | *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;; esac

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

logs=build/$preset/stress
mkdir -p "$logs"
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
cores=$(nproc)
for _ in $(seq "$cores"); do
  yes >/dev/null &
  hogs+=($!)
done
echo "stress: $runs runs of the $preset suite beside $cores CPU-bound processes"

declare -A failed_in=()
failed_runs=0
for run in $(seq "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  set +e
  ctest --preset "$preset" -LE soak "$@" >"$log" 2>&1
  set -e
  # ctest lists the failures after "The following tests FAILED:" as
  # "<number> - <name> (<why>)", a parameterised test's name followed by
  # "  # GetParam() = ...".
  names=$(sed -n '/^The following tests FAILED:/,$p' "$log" |
    sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) ([^()]*)$/\1/p' | sed 's/  # GetParam() = .*//')
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (see $log)")
  echo "run $run: $summary ($(($(date +%s) - start)) s)"
  if [ -n "$names" ] || ! grep -q '^100% tests passed' "$log"; then
    failed_runs=$((failed_runs + 1))
  fi
  while IFS= read -r name; do
    [ -z "$name" ] && continue
    echo "  failed: $name"
    failed_in[$name]="${failed_in[$name]:-}${failed_in[$name]:+,}$run"
  done <<<"$names"
done
stop_hogs

if [ "${#failed_in[@]}" -gt 0 ]; then
  echo "failed tests (runs):"
  while IFS= read -r name; do
    echo "  $name (runs ${failed_in[$name]})"
  done < <(printf '%s\n' "${!failed_in[@]}" | sort)
fi
echo "stress summary ($preset): $runs runs, $failed_runs with failures, ${#failed_in[@]} distinct tests failed"
[ "$failed_runs" -eq 0 ]
