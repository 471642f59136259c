#!/usr/bin/env bash
# Builds the fuzz preset, replays every target's seed corpus and regression inputs, then fuzzes
# each target for the given seconds (default 60; 0 replays only). Targets are the executables
# named *Fuzz the build made, so a new qor_add_fuzzer target needs no change here. An input that
# crashes, leaks or hangs is copied into fuzz/regressions/<target>/ and the script fails.
#   QOR_FUZZ_JOBS   build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds]" >&2
  exit 2
fi
jobs=${QOR_FUZZ_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

bin_dir=build/fuzz/fuzz
work=build/fuzz/runs
mapfile -t targets < <(find "$bin_dir" -maxdepth 1 -type f -executable -name '*Fuzz' -printf '%f\n' | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $bin_dir" >&2
  exit 1
fi

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()

# Moves what a run left in its artifact directory into the target's regression seeds.
keep_artifacts() {
  local target=$1 artifacts=$2 kept=0 f
  mkdir -p "fuzz/regressions/$target"
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    cp "$f" "fuzz/regressions/$target/"
    echo "  regression seed: fuzz/regressions/$target/$(basename "$f")"
    kept=1
  done
  ((kept)) || echo "  (the run failed without leaving an input)"
}

for target in "${targets[@]}"; do
  exe=$bin_dir/$target
  artifacts=$work/$target/artifacts
  corpus=$work/$target/corpus  # new inputs found here; the committed seeds stay as they are
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$corpus"
  seeds=()
  for d in "fuzz/corpus/$target" "fuzz/regressions/$target"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  options=(-artifact_prefix="$artifacts/" -detect_leaks=1 -timeout=30 -print_final_stats=1)
  [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="fuzz/dict/$target.dict")

  echo "=== $target: replay ${seeds[*]:-(no seeds)} ==="
  if ((${#seeds[@]})) && ! "$exe" "${options[@]}" -runs=0 "${seeds[@]}" >"$work/$target/replay.log" 2>&1; then
    tail -n 40 "$work/$target/replay.log"
    keep_artifacts "$target" "$artifacts"
    failed+=("$target (replay)")
    summary+=("$(printf '%-22s replay failed' "$target")")
    continue
  fi
  ((seconds > 0)) || { summary+=("$(printf '%-22s replayed' "$target")"); continue; }

  echo "=== $target: fuzzing for ${seconds} s ==="
  log=$work/$target/fuzz.log
  status=0
  "$exe" "${options[@]}" -max_total_time="$seconds" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if ((status != 0)); then
    tail -n 60 "$log"
    keep_artifacts "$target" "$artifacts"
    failed+=("$target")
    summary+=("$(printf '%-22s FAILED after %s execs' "$target" "${execs:-?}")")
  else
    summary+=("$(printf '%-22s %12s execs %8s execs/s' "$target" "${execs:-?}" "${rate:-?}")")
  fi
done

echo "=== fuzz summary (${seconds} s per target) ==="
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
