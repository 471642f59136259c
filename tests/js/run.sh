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
if node --experimental-websocket -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null; then
  exec node --experimental-websocket --test test/
fi
exec node --test test/
