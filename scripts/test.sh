#!/usr/bin/env bash
# Builds from nothing and runs every test: the default build, then the
# address+undefined and thread sanitizer builds (QOR_TEST_PRESETS overrides the list,
# QOR_TEST_JOBS the number of parallel jobs); then installs the Python package into a virtual
# environment and runs its tests from there; then the fuzz targets for QOR_FUZZ_SECONDS each
# (default 60; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/browser-deps.sh
# Installed just above: a browser test that cannot run is a failure here, not a skip.
export QOR_REQUIRE_BROWSER=1
presets=${QOR_TEST_PRESETS:-"ci ci-asan ci-tsan"}
jobs=${QOR_TEST_JOBS:-$(nproc)}
for p in $presets; do
  echo "=== preset $p ==="
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done

# The Python package, installed as a user would, offline: a plain virtual environment and no
# index. The package builds with its own backend (standard library only), so nothing else is
# needed. It installs from a copy, so the build leaves the source alone.
first=${presets%% *}
build="build/$first"
venv="$build/python-venv"
echo "=== python package (venv in $venv) ==="
python=/usr/bin/python3
[ -x "$python" ] || python=python3
rm -rf "$venv" "$build/python-src"
"$python" -m venv "$venv"
cp -rL python "$build/python-src"
"$venv/bin/python" -m pip install --quiet --no-index "$build/python-src"
QOR_PYTHON="$PWD/$venv/bin/python" ctest --preset "$first" -L python

fuzz_seconds=${QOR_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzz (${fuzz_seconds} s per target) ==="
  QOR_FUZZ_JOBS=$jobs scripts/fuzz.sh "$fuzz_seconds"
fi
