#!/usr/bin/env bash
# Builds everything and runs every test (the default preset). Installs what
# the build and the tests need when it is missing: cmake, g++, make,
# GoogleTest, python3, and nginx for the page fetcher's tests.
#   bash scripts/test.sh [preset]      default, asan or tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --workflow --preset "$preset"
