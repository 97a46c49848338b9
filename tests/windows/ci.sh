#!/usr/bin/env bash
# The Windows step of CI: installs the mingw-w64 cross compilers and wine when
# they are missing, builds the win32 and win64 presets (warnings are errors),
# and runs the wine smoke test of the 64-bit programs. The 32-bit programs
# are only built: 32-bit Windows programs cannot run on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
command -v i686-w64-mingw32-g++-win32 >/dev/null 2>&1 || missing+=(g++-mingw-w64-i686)
command -v x86_64-w64-mingw32-g++-win32 >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

for preset in win32 win64; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

echo "== wine smoke test (win64)"
bash tests/windows/smoke.sh build/win64/bin
