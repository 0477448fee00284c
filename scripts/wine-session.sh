#!/bin/sh
# Runs commands in the Windows build's Wine prefix, under one persistent wineserver for all of them.
# Usage: scripts/wine-session.sh "COMMAND" ["COMMAND"...]   (each a shell command, run in order
# from the repository's root; the first that fails ends the session with its exit code)
#
# The first Wine process starts services.exe and the other helpers. It runs with no pipe attached
# (a helper would keep it open and hang its reader) and with the event-log debug channel, its
# standard error going to a file: the services inherit both, so what they write to the event log
# (which Wine does not store) can be read there. The file is named by VT_WINE_SERVICES_LOG.
set -eu
cd "$(dirname "$0")/.."
WINEPREFIX="${WINEPREFIX:-$PWD/build/windows/wineprefix}"
WINEDEBUG=-all
VT_WINE_SERVICES_LOG="$WINEPREFIX-services.log"
export WINEPREFIX WINEDEBUG VT_WINE_SERVICES_LOG
mkdir -p "$WINEPREFIX"
if ! /usr/lib/wine/wineserver -p; then
  echo "wine-session: a wineserver already runs for $WINEPREFIX; end it first" \
       "(WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k)" >&2
  exit 1
fi
trap '/usr/lib/wine/wineserver -k || true' EXIT
WINEDEBUG=-all,+pid,+eventlog,fixme+advapi /usr/lib/wine/wine64 cmd /c exit \
  </dev/null >/dev/null 2>"$VT_WINE_SERVICES_LOG" || true
for command in "$@"; do
  sh -c "$command"
done
