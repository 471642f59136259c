#!/usr/bin/env bash
# Installs what the browser and JavaScript tests need, only what is missing: Node.js with npm and
# Chromium from Debian's packages; from the npm registry, playwright-core (no browser of its own)
# into tests/browser/node_modules and the JavaScript package's build tools into js/node_modules,
# at the versions their package-lock.json files fix.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v chromium >/dev/null || missing+=(chromium)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ! -f tests/browser/node_modules/playwright-core/package.json ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
if [ ! -f js/node_modules/typescript/bin/tsc ]; then
  (cd js && npm ci --no-audit --no-fund)
fi
