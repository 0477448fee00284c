#!/bin/sh
# Runs a test program with every file that it writes limited to 4096 bytes, so that a write beyond
# fails part-way (with EFBIG: SIGXFSZ is ignored), as on a full disk. A Windows program runs under
# the emulator named first; its Wine server is started beforehand without the limit, so that the
# limit binds the program alone.
# Usage: under-file-size-limit.sh [--emulator EMULATOR] PROGRAM [ARGUMENTS...]
set -eu
if [ "${1:-}" = "--emulator" ]; then
  emulator=$2
  shift 2
  "$emulator" cmd /c exit </dev/null >/dev/null 2>&1 || true
  set -- "$emulator" "$@"
fi
trap '' XFSZ
VT_FILE_SIZE_LIMIT=4096 exec prlimit --fsize=4096 "$@"
