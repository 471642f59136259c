#!/usr/bin/env bash
# Builds from nothing and runs every test: the default build, then the
# address+undefined and thread sanitizer builds (QOR_TEST_PRESETS overrides the list,
# QOR_TEST_JOBS the number of parallel jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
presets=${QOR_TEST_PRESETS:-"ci ci-asan ci-tsan"}
jobs=${QOR_TEST_JOBS:-$(nproc)}
for p in $presets; do
  echo "=== preset $p ==="
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
