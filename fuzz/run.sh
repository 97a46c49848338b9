#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time from a
# copy of its seed corpus. Exits non-zero when a target crashes, leaks, hangs
# past its per-input time-out or trips a sanitizer, or when a target is
# missing from the build.
#
#   fuzz/run.sh [seconds]        seconds per target (default 30, or
#                                $QX_FUZZ_SECONDS)
#   QX_FUZZ_TARGETS="a b"        run only these targets (names as below)
#   QX_FUZZ_ARTIFACTS=dir        where failing inputs are kept (default
#                                build/fuzz/artifacts)
#
# The corpora are copied to a temporary folder, so nothing in the repository
# is written; new inputs found during the run are thrown away with it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${QX_FUZZ_SECONDS:-30}}
all_targets="srvsocket_recv client_socket_recv framehub_ini framesend_input webgrab_reply"
targets=${QX_FUZZ_TARGETS:-$all_targets}
artifacts=${QX_FUZZ_ARTIFACTS:-$root/build/fuzz/artifacts}
# A single input never needs more than a fraction of a second; one that takes
# this long hangs.
per_input_timeout=10

case $seconds in
  '' | *[!0-9]*) echo "fuzz/run.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

cd "$root"
cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

max_len_of() {
  case $1 in
    webgrab_reply) echo 1100 ;;        # webgrab looks only at a first piece of 1023 bytes
    framesend_input) echo 9000 ;;      # lines longer than two pieces of 4095
    framehub_ini) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

dict_of() {
  case $1 in
    srvsocket_recv | client_socket_recv) echo frames ;;
    *) echo "$1" ;;
  esac
}

failed=()
for target in $targets; do
  binary=$root/build/fuzz/fuzz/fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "== fuzz_$target: not built" >&2
    failed+=("$target (not built)")
    continue
  fi
  corpus=$work/corpus/$target
  mkdir -p "$corpus" "$work/tmp/$target" "$artifacts/$target"
  cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  options=(-max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=4096
           -max_len="$(max_len_of "$target")" -print_final_stats=1
           -artifact_prefix="$artifacts/$target/")
  dict=$root/fuzz/dict/$(dict_of "$target").dict
  [ -f "$dict" ] && options+=(-dict="$dict")

  echo "== fuzz_$target: $seconds s from $(ls "$corpus" | wc -l) seeds"
  status=0
  TMPDIR=$work/tmp/$target \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "${options[@]}" "$corpus" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== fuzz_$target FAILED (exit $status); inputs kept in $artifacts/$target:" >&2
    for input in "$artifacts/$target"/*; do
      [ -f "$input" ] || continue
      echo "-- $input" >&2
      od -A d -t x1z -v "$input" | head -n 40 >&2
    done
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz/run.sh: every target ran ${seconds} s without a finding"
