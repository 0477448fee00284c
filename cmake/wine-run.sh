#!/bin/sh
# Runs a Windows executable under Wine in a prefix of our own (never ~/.wine).
: "${WINEPREFIX:=${TMPDIR:-/tmp}/vantorel25-wineprefix-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
