#!/usr/bin/env bash
# Runs docs/security.md's "TLS in five minutes" as a reader would: its openssl commands exactly as
# written, in an empty directory; its qorrpc commands with what they made (a free port in place of
# 5555; each call's "prints" or "exit status" comment is what it must do); examples/tls's server
# and client with the same files; and checks that the section's C++ blocks are the examples'
# "[tls]" regions, word for word.
# Usage: run_tls.sh SECURITY_MD EXAMPLES_TLS_DIR TLS_SERVER TLS_CLIENT QORRPC
set -euo pipefail
doc=$1
sources=$2
tls_server=$3
tls_client=$4
qorrpc=$5
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The N-th block right after the line "<!-- run by tests/docs/run_tls.sh: NAME -->".
block() {
  awk -v m="<!-- run by tests/docs/run_tls.sh: $1 -->" -v n="$2" '
    $0 == m { if (++k == n) want = 1; next }
    want && /^```/ { if (open) exit; open = 1; next }
    want && open { print }' "$doc"
}
# The N-th "[tls]" region of FILE, its common indentation removed.
region() {
  awk -v n="$2" '/\/\/ \[tls\]$/ { if (++k == n) want = 1; next } /\/\/ \[\/tls\]$/ { if (want) exit } want' "$1" |
    awk '{ line[NR] = $0; if (NF) { match($0, /^ */); if (min == "" || RLENGTH < min) min = RLENGTH } }
         END { for (i = 1; i <= NR; i++) print substr(line[i], min + 1) }'
}
# Starts a server in the background; its output goes to FILE, its pid is left in started_pid.
start() {
  local out=$1
  shift
  (cd "$dir" && exec "$@") >"$out" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
}
# Waits (at most 10 s) for a line of FILE matching the sed pattern, whose first group it prints.
await() {
  local value=""
  for _ in $(seq 100); do
    value=$(sed -n "s/$2/\\1/p" "$1" | head -n1)
    [ -n "$value" ] && { echo "$value"; return 0; }
    sleep 0.1
  done
  return 1
}
# Stops a server with SIGTERM, waits (at most 10 s) for it and leaves its exit status in
# stopped_status (a function, not a subshell: only this shell can wait for its children).
stop() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  stopped_status=0
  wait "$1" || stopped_status=$?
}

# The C++ blocks are the examples' code.
for pair in tls_server.cpp:1 tls_server.cpp:2 tls_client.cpp:1; do
  file=${pair%:*}
  n=${pair#*:}
  diff -u --label "security.md block $file $n" --label "$file region $n" \
    <(block "examples/tls/$file" "$n") <(region "$sources/$file" "$n") || fail "the C++ block differs from $file"
  [ -n "$(block "examples/tls/$file" "$n")" ] || fail "no C++ block for $file $n"
done

# The certificates, by the documented commands.
certificates=$(block certificates 1)
[ -n "$certificates" ] || fail "no certificates block"
(cd "$dir" && bash -euo pipefail -c "$certificates") >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log"; fail "the openssl commands"; }
for key in ca.key server.key client.key; do
  [ "$(stat -c %a "$dir/$key")" = 600 ] || fail "$key is not owner-only"
done
openssl verify -CAfile "$dir/ca.pem" -purpose sslserver "$dir/server.pem" >/dev/null || fail "server.pem"
openssl verify -CAfile "$dir/ca.pem" -purpose sslclient "$dir/client.pem" >/dev/null || fail "client.pem"

# qorrpc: the serve line on a free port, then each call with what its comment says.
commands=$(block qorrpc 1)
serve=$(grep '^qorrpc serve ' <<<"$commands") || fail "no qorrpc serve line"
serve=${serve% &}
[[ "$serve" == *" --port 5555 "* ]] || fail "the serve line has no --port 5555: $serve"
serve=${serve/ --port 5555 / --port 0 }
read -r -a serve_words <<<"${serve#qorrpc }"
start "$dir/serve.out" "$qorrpc" "${serve_words[@]}"
serve_pid=$started_pid
port=$(await "$dir/serve.out" '^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$') || { cat "$dir/serve.out"; fail "qorrpc serve did not start"; }
calls=0
while IFS= read -r line; do
  command=${line%%#*}
  comment=${line#*# }
  command=${command//:5555/:$port}
  read -r -a words <<<"${command#qorrpc }"
  status=0
  output=$(cd "$dir" && "$qorrpc" "${words[@]}" 2>"$dir/call.err") || status=$?
  case $comment in
    "prints "*)
      [ "$status" -eq 0 ] && [ "$output" = "${comment#prints }" ] ||
        { cat "$dir/call.err"; fail "$line: status $status, printed '$output'"; } ;;
    *"exit status "*)
      [ "$status" -eq "${comment##*exit status }" ] || { cat "$dir/call.err"; fail "$line: status $status"; } ;;
    *) fail "no outcome in the comment of: $line" ;;
  esac
  calls=$((calls + 1))
done < <(grep '^qorrpc call ' <<<"$commands")
[ "$calls" -ge 2 ] || fail "fewer than two qorrpc calls"
stop "$serve_pid"
[ "$stopped_status" -eq 143 ] || { cat "$dir/serve.out"; fail "qorrpc serve did not stop cleanly"; }  # 143: stopped by SIGTERM

# examples/tls: served by name and by address (both in the certificate).
grep -Fq '`CN=client,O=Example`' "$doc" || fail "security.md does not show the client's subject as printed"
start "$dir/server.out" "$tls_server" 0
server_pid=$started_pid
port=$(await "$dir/server.out" '^listening on port \([0-9][0-9]*\)$') || { cat "$dir/server.out"; fail "tls_server did not start"; }
for host in localhost 127.0.0.1; do
  output=$(cd "$dir" && "$tls_client" "$host" "$port" 2>&1) || { echo "$output"; cat "$dir/server.out"; fail "tls_client $host"; }
  for expected in 'server: CN=server.example.com' 'the server sees us as "CN=client,O=Example"' 'add(2, 3) = 5'; do
    grep -Fxq "$expected" <<<"$output" || { echo "$output"; fail "tls_client $host did not print: $expected"; }
  done
done
stop "$server_pid"
[ "$stopped_status" -eq 0 ] || { cat "$dir/server.out"; fail "tls_server did not stop cleanly"; }
[ "$(grep -c '^session [0-9]*: CN=client,O=Example$' "$dir/server.out")" -eq 2 ] || { cat "$dir/server.out"; fail "tls_server's sessions"; }

# A subject the server does not list is refused before any call.
start "$dir/refusing.out" "$tls_server" 0 --allow "CN=someone else,O=Example" --once
refusing_pid=$started_pid
port=$(await "$dir/refusing.out" '^listening on port \([0-9][0-9]*\)$') || { cat "$dir/refusing.out"; fail "tls_server --allow did not start"; }
status=0
output=$(cd "$dir" && "$tls_client" localhost "$port" 2>&1) || status=$?
[ "$status" -eq 1 ] && ! grep -q '^add(2, 3) = 5$' <<<"$output" || { echo "$output"; fail "a client not allowed was served"; }
await "$dir/refusing.out" '^session [0-9]*: CN=client,O=Example \(refused\)$' >/dev/null || { cat "$dir/refusing.out"; fail "no refusal printed"; }
echo "tls in five minutes: ok"
