#!/usr/bin/env bash
# Runs the benchmarks of framehub, framesend and webgrab beside sockperf, curl
# and nginx on loopback, and prints one table of figures, ratios and goals.
#
#   bash bench/run.sh [--short] [--bin DIR] [--only NAME]...
#
#   --short     the short run CI makes: every benchmark with small loads, well
#               under a minute; its figures are not judged
#   --bin DIR   use the programs built in DIR (for example build/default/bin);
#               without it they are built in build/bench (RelWithDebInfo)
#   --only NAME run only throughput, scaling, memory, fetch or limits
#
# Installs the reference tools that are missing (apt-get, as root). The exit
# code is 0 when every benchmark ran, whatever the figures, and not 0 when one
# could not run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

bin=""
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="${2:?--bin needs a folder}"; shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done

missing=()
command -v python3 >/dev/null 2>&1 || missing+=(python3)
command -v sockperf >/dev/null 2>&1 || missing+=(sockperf)
command -v curl >/dev/null 2>&1 || missing+=(curl)
command -v cc >/dev/null 2>&1 || missing+=(gcc)  # the protocol floor, bench/floor_*.c
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
if [ -z "$bin" ]; then
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" -j "$(nproc)" >/dev/null
  bin="$root/build/bench/bin"
fi

# The driver ends every process it starts; should it be stopped itself, the
# trap ends it and so its children.
driver=""
finish() {
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

python3 "$here/bench.py" --bin "$bin" "${pass[@]}" &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit "$status"
