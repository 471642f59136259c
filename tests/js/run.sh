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
exec node --test test/
