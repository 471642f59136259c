#!/usr/bin/env bash
# Instructions per request of typed calls against the callback API, each side alone, counted by
# callgrind over the measured loop of bench/typed_bench; then its timings and allocations.
# Usage: scripts/bench-typed.sh [BUILD_DIR, default build/ci] [ITERATIONS, default 5000]
set -euo pipefail
build=${1:-build/ci}
iterations=${2:-5000}
bench=$build/bench/typed_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for row in server.untyped server.typed client.untyped client.typed push.untyped push.typed; do
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$row" "$bench" --row "$row" \
    --iterations "$iterations" >/dev/null 2>&1
  total=$(awk '/^totals:/ {print $2}' "$out/$row")
  printf '%-16s %8d instructions/request\n' "$row" $((total / iterations))
done
"$bench"
