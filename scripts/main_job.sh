#!/usr/bin/env bash
# The main job: build framehub and framesend (no tests), start framehub on a
# free loopback port, send framesend/sample.txt through it, show what both
# print, and stop framehub with Ctrl-C (SIGINT: its console control event 0).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1; then
  apt-get update
  apt-get install -y --no-install-recommends cmake g++ make
fi
cmake -S . -B build/main-job -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF >/dev/null
cmake --build build/main-job -j"$(nproc)" --target framehub framesend >/dev/null
bin=build/main-job/bin

# A port is free when nothing answers on it; framehub listens once it does.
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
hub=""
trap '[ -n "$hub" ] && kill "$hub" 2>/dev/null || true' EXIT
for try in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  answers "$port" && continue
  # A background job of a script starts with SIGINT ignored, and framehub
  # leaves a signal it was started with ignored, so it is given back its
  # default for the Ctrl-C at the end.
  env --default-signal=INT "$bin/framehub" -port "$port" > >(sed -u 's/^/framehub  | /') 2>&1 &
  hub=$!
  for i in $(seq 50); do
    answers "$port" && break
    kill -0 "$hub" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$hub" 2>/dev/null && break
  hub=""
done
[ -n "$hub" ] || { echo "framehub could not start" >&2; exit 1; }
echo "framehub listens on 127.0.0.1 port $port"

set +e
"$bin/framesend" -host 127.0.0.1 -port "$port" -inp framesend/sample.txt | sed -u 's/^/framesend | /'
echo "framesend ended with exit code ${PIPESTATUS[0]}"
kill -INT "$hub"
wait "$hub"
echo "framehub ended with exit code $?"
hub=""
wait
