#!/bin/sh
# Builds the service and runs it in this console. Ctrl+C stops it.
# Usage: scripts/run-demo.sh [--no-install] [extra arguments for Vantorel25]
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--no-install" ]; then
  shift
elif [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default --target Vantorel25 -j "$(nproc)"
exec build/default/Vantorel25/Vantorel25 "$@"
