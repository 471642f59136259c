#!/usr/bin/env bash
# The demo: starts the qorrpc demo server on a free loopback port, talks to it with a few
# clients (requests, errors, a timeout, a notification, an extended request, pushes, a short
# benchmark), stops it, and reads back the traffic log it wrote.
# Usage: scripts/demo-run.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
qorrpc="$build/tools/qorrpc/qorrpc"
if [ ! -x "$qorrpc" ]; then
  echo "demo: $qorrpc is missing; build first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qorrpc-demo.XXXXXX")
server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi
# Runs one qorrpc command (bounded), shows it and its output, and goes on whatever its status.
run() {
  local shown="" a
  for a in "$@"; do
    case "$a" in
      *[!A-Za-z0-9_./:=+-]*) shown+=" '$a'" ;;
      *) shown+=" $a" ;;
    esac
  done
  printf '\n$ qorrpc%s\n' "$shown"
  local status=0
  timeout 30 "$qorrpc" "$@" || status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

say "Starting the demo server (port 0: any free port; traffic log on)"
QorMarshalRPCLogging=true TMPDIR="$work" \
  "$qorrpc" serve --port 0 --tick-ms 250 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
addr=""
for _ in $(seq 150); do
  addr=$(sed -n 's/^listening on //p' "$work/server.out" 2>/dev/null | head -n 1)
  [ -n "$addr" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "demo: the server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "server listening on $addr"

say "Requests"
run call "$addr" add 2 3
run call "$addr" echo '{"greeting": "hello", "list": [1, 2.5, true, null]}'
run call "$addr" echo hello
run call "$addr" sleep 300
run call "$addr" methods --compact

say "Error replies (exit status 1) and a timeout (exit status 4)"
run call "$addr" nosuch 1
run call "$addr" add 1 two
run call "$addr" fail 42 "something went wrong"
run call "$addr" sleep 5000 --timeout 300ms

say "A notification (the server prints it)"
run notify "$addr" note "hello from the demo"
sleep 0.2
sed -n 's/^note: /server printed: note: /p' "$work/server.out"

say "An extended request: one response per line until --count"
run stream "$addr" countdown 3 200 --count 4

say "Push notifications: the welcome push and the server's ticks"
run listen "$addr" --count 3 --timeout 10s

say "A short benchmark"
run bench "$addr" --requests 2000 --in-flight 8 --connections 2

say "Stopping the server"
stop_server
cat "$work/server.out"

log="$work/brisel.rpc.qorrpc.demo-server.log"
say "The traffic log it wrote ($(basename "$log")), as a timeline (first 30 lines)"
if [ -f "$log" ]; then
  "$qorrpc" log "$log" >"$work/timeline.txt" || true
  head -n 30 "$work/timeline.txt"
  echo "..."
  tail -n 1 "$work/timeline.txt"
  say "Only the calls answered with an error"
  "$qorrpc" log "$log" --errors || true
  say "The same log as a page (open it in a browser; it loads nothing from anywhere)"
  page="$(cd "$(dirname "$build")" && pwd)/$(basename "$build")/demo-traffic.html"
  "$qorrpc" log "$log" --html "$page" || true
else
  echo "(no log file was written)"
fi
say "Demo done."
