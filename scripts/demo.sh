#!/usr/bin/env bash
# Main job: installs what is missing, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/tools/qorrpc/qorrpc ] && [ -f scripts/demo-run.sh ]; then
  exec bash scripts/demo-run.sh build/default
fi
exec build/default/examples/json/json_example
