#!/bin/sh
# Builds the service and runs it in this console against a local demo DNS API on 127.0.0.1
# (the test server of tests/support, with a CA made for the run and trusted through
# SSL_CERT_FILE). The first pass looks up the record, posts an update and appends an "Updated"
# line to UpdateLog.txt beside the executable. Ctrl+C stops it.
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

exe_dir=build/default/Vantorel25
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap : INT  # Ctrl+C is for the service; this script only cleans up after it

python3 tests/support/fake_dns_api.py --demo --port 0 --cert-dir "$work/certs" \
  >"$work/server.json" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/server.json" ] && break
  sleep 0.1
done
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$work/server.json")
[ -n "$port" ] || { echo "The demo DNS API did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

[ -f "$exe_dir/hostname.txt" ] || printf 'demohost' >"$exe_dir/hostname.txt"
echo "Demo DNS API at https://127.0.0.1:$port; host label: $(cat "$exe_dir/hostname.txt");" \
     "update log: $exe_dir/UpdateLog.txt. Press Ctrl+C to stop."
status=0
SSL_CERT_FILE="$work/certs/ca.pem" "$exe_dir/Vantorel25" \
  "--DnsApi:BaseAddress=https://127.0.0.1:$port" "$@" || status=$?
echo "Vantorel25 exited with code $status."
exit "$status"
