#!/usr/bin/env bash
# Builds from nothing and runs every test: the default build, then the
# address+undefined and thread sanitizer builds (QOR_TEST_PRESETS overrides the list).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
presets=${QOR_TEST_PRESETS:-"ci ci-asan ci-tsan"}
jobs=$(nproc)
for p in $presets; do
  echo "=== preset $p ==="
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
