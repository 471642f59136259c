#!/usr/bin/env bash
# Builds from nothing and runs every test: the default build, then the
# address+undefined and thread sanitizer builds (QOR_TEST_PRESETS overrides the list), then
# the fuzz targets for QOR_FUZZ_SECONDS each (default 60; 0 skips them).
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
fuzz_seconds=${QOR_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzz (${fuzz_seconds} s per target) ==="
  QOR_FUZZ_JOBS=$jobs scripts/fuzz.sh "$fuzz_seconds"
fi
