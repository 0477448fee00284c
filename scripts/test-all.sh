#!/bin/sh
# Builds every preset and runs all tests: Linux (default, ASan+UBSan, TSan), and the Windows
# cross build's unit tests and end-to-end runs of its programs under Wine; the programs are also
# built in Release for both.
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
# The unit tests, then the programs themselves end to end, in one Wine session.
scripts/wine-session.sh "ctest --preset windows -j $jobs -LE wine-e2e" \
                        "ctest --preset windows -L wine-e2e"
echo "All tests passed."
