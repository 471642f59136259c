#!/bin/sh
# Builds the JavaScript package (js/) with its own tsc and runs its tests with Node's test
# runner. Its npm packages come from `npm ci` in js/ (scripts/browser-deps.sh); without them the
# test is skipped (exit 77), unless QOR_REQUIRE_BROWSER=1 says they were installed.
set -e
cd "$(dirname "$0")/../../js"
if [ ! -f node_modules/typescript/bin/tsc ]; then
  echo "js/node_modules is missing: run 'npm ci' in js/ (scripts/browser-deps.sh does)"
  [ "${QOR_REQUIRE_BROWSER:-}" = 1 ] && exit 1
  exit 77
fi
node node_modules/typescript/bin/tsc -p tsconfig.json
# Node.js 20 has its WebSocket class behind a flag (later versions by default); the WebSocket
# cases skip themselves with a line where the runtime has none.
# For wss://, the TLS tests' certificates, made for this run; Node.js trusts their CA through
# NODE_EXTRA_CA_CERTS (read only at its start). Without openssl the wss cases skip themselves.
certs=$(mktemp -d "${TMPDIR:-/tmp}/qor-js-certs-XXXXXX")
trap 'rm -rf "$certs"' EXIT
if bash ../tests/transport/data/make-test-certificates.sh "$certs" >/dev/null 2>&1; then
  export QOR_TEST_CERTS="$certs" NODE_EXTRA_CA_CERTS="$certs/ca.pem"
fi
if node --experimental-websocket -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null; then
  node --experimental-websocket --test test/
else
  node --test test/
fi
