#!/usr/bin/env bash
# Smoke test of the 64-bit Windows programs under wine (loopback only).
# Build them first: cmake --preset win64 && cmake --build --preset win64
# Usage: tests/windows/smoke.sh [BIN_DIR]   (default build/win64/bin)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exec python3 "$here/smoke.py" "${1:-$root/build/win64/bin}"
