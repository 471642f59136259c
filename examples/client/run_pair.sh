#!/usr/bin/env bash
# Runs server_example on a free port and client_example against it; fails when either fails.
# Usage: run_pair.sh SERVER CLIENT
set -euo pipefail
server=$1
client=$2
out=$(mktemp)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$out"
}
trap cleanup EXIT
"$server" 0 --once >"$out" 2>&1 &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "server did not start:"; cat "$out"; exit 1
fi
status=0
"$client" "$port" || status=$?
server_status=0
wait "$pid" || server_status=$?
pid=""
echo "--- server output"; cat "$out"
[ "$status" -eq 0 ] && [ "$server_status" -eq 0 ]
