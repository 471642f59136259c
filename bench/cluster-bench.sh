#!/usr/bin/env bash
# Throughput of one client over three servers against the same client over one, on loopback: each
# qorrpc serve pinned to a core of its own (taskset), the client (qorrpc bench --target, one
# RPCChannel) on cores of its own, the same number of requests in flight in both cases. Prints
# the median of `runs` runs (default 3) of each as a markdown table (docs/benchmarks.md).
#
#   bench/cluster-bench.sh [runs] [seconds per run]
#
# QORRPC names the tool to use (default: the `default` preset's, built here). Needs 6 cores:
# servers on cores 1-3, the client on 4-5 (QOR_BENCH_CLIENT_CORES overrides the client's).
set -euo pipefail
runs=${1:-3}
seconds=${2:-5}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs] [seconds per run]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
if [ -z "${QORRPC:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target qorrpc -j 4 >/dev/null
  QORRPC=build/default/tools/qorrpc/qorrpc
fi
if [ "$(nproc)" -lt 6 ]; then
  echo "cluster-bench: needs 6 cores (3 servers, the client), this machine has $(nproc)" >&2
  exit 2
fi
client_cores=${QOR_BENCH_CLIENT_CORES:-4-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

addresses=()
for core in 1 2 3; do
  taskset -c "$core" "$QORRPC" serve --port 0 --tick-ms 0 >"$work/s$core.out" 2>&1 &
  pids+=($!)
done
for core in 1 2 3; do
  for _ in $(seq 100); do grep -q "listening on" "$work/s$core.out" && break; sleep 0.05; done
  addresses+=("$(sed -n 's/^listening on //p' "$work/s$core.out")")
done

# The same requests in flight in all: 192, over one target or 64 on each of three.
run() {  # $1: in flight per target, then the targets
  local per=$1
  shift
  local args=()
  for t in "$@"; do args+=(--target "$t"); done
  timeout $((seconds + 60)) taskset -c "$client_cores" "$QORRPC" bench "${args[@]}" --in-flight "$per" \
    --duration "${seconds}s" --warmup 20000 --json |
    python3 -c 'import json,sys; r=json.load(sys.stdin); print("%.0f %.3f %.3f %d" % (r["throughput"], r["latencyMs"]["p50"], r["latencyMs"]["p99"], r["errors"]))'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

one=() three=()
for i in $(seq "$runs"); do
  one+=("$(run 192 "${addresses[0]}")")
  three+=("$(run 64 "${addresses[@]}")")
  echo "run $i: one server ${one[-1]}; three servers ${three[-1]} (requests/s, p50 ms, p99 ms, errors)" >&2
done
col() { local n=$1; shift; printf '%s\n' "$@" | awk -v n="$n" '{print $n}' | median; }
echo "| servers | requests/s (median of $runs) | p50 ms | p99 ms | errors |"
echo "| --- | --- | --- | --- | --- |"
echo "| 1 (core 1) | $(col 1 "${one[@]}") | $(col 2 "${one[@]}") | $(col 3 "${one[@]}") | $(col 4 "${one[@]}") |"
echo "| 3 (cores 1, 2, 3) | $(col 1 "${three[@]}") | $(col 2 "${three[@]}") | $(col 3 "${three[@]}") | $(col 4 "${three[@]}") |"
