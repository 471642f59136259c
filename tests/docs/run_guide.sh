#!/usr/bin/env bash
# Runs the guide's program: every snippet against loopback and local-socket servers, then the
# serve-until-signalled snippet, stopped once with SIGINT and once with SIGTERM.
# Usage: run_guide.sh PROGRAM
set -euo pipefail
program=$1
out=$(mktemp)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -f "$out"
}
trap cleanup EXIT

"$program" >"$out" 2>/dev/null || { echo "snippets failed:"; cat "$out"; exit 1; }
for expected in '^request [0-9]+: 5$' '^nosuch failed: -10002 Unknown request' '^scaled: 3 4$' '^1\.25$' \
                '^server said hello$' '^log: over a local socket$' '^strings: Zürich 6 Zürich client-Zürich Zürich$' \
                '^Zürich has 3 sizes, the second 2\.5$' \
                '^discovered {"description":"width times height","kind":"request","method":"area","paramCount":2,"params":\["number","number"\]}$' \
                '^guide ok$'; do
  grep -Eq "$expected" "$out" || { echo "missing /$expected/ in:"; cat "$out"; exit 1; }
done

for sig in INT TERM; do
  "$program" serve >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on port [0-9]' "$out" && break
    sleep 0.1
  done
  grep -q '^listening on port [0-9]' "$out" || { echo "server did not start:"; cat "$out"; exit 1; }
  kill -s "$sig" "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  status=0
  wait "$pid" || status=$?
  pid=""
  if [ "$status" -ne 0 ] || ! grep -q '^stopping on signal' "$out"; then
    echo "SIG$sig: exit status $status:"; cat "$out"; exit 1
  fi
done
echo "guide program ok"
