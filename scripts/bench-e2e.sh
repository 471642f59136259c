#!/usr/bin/env bash
# End-to-end figures: builds the default preset, runs every row of bench/e2e `runs` times
# interleaved (default 5) and prints markdown tables of the medians, each figure with its ratio to
# the raw socket row of the same run; the ZeroMQ and gRPC rows join them where their packages were
# found (docs/benchmarks.md). Each run's rows go to stderr; extra arguments go to the harness
# (e.g. --transports tcp, --rounds 5000, --compare-cpus 0,1 for the same tables on 2 CPUs).
set -euo pipefail
runs=${1:-5}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs] [harness options]" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_bench -j 4 >/dev/null
# One run takes about half a minute; the harness bounds each row itself, this bounds the whole
# (twice as long when every run also goes on a second set of CPUs).
sets=1
for a in "$@"; do [[ "$a" == --compare-cpus ]] && sets=2; done
exec timeout --kill-after=10 $(( runs * sets * 300 + 60 )) build/default/bench/e2e/e2e_bench --runs "$runs" "$@"
