#!/bin/sh
# Builds every preset and runs all tests: Linux (default, ASan+UBSan, TSan) and the Windows
# cross build's unit tests under Wine; the programs are also built in Release for both.
# Usage: scripts/test-all.sh [--no-install]
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--no-install" ] && [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
jobs=$(nproc)

for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Release builds only the programs (no tests): -O3 brings warnings of its own.
for preset in release windows-release; do
  echo "=== $preset (programs only) ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
done

echo "=== windows (under Wine) ==="
cmake --preset windows
cmake --build --preset windows -j "$jobs"
WINEPREFIX="$PWD/build/windows/wineprefix"
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
# One persistent server for the whole run, and a warm-up process with no pipes attached:
# the first Wine process starts helpers that would keep a pipe open and hang its reader.
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k || true' EXIT
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
ctest --preset windows -j "$jobs"
echo "All tests passed."
