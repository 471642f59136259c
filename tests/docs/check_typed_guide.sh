#!/usr/bin/env bash
# Keeps the typed chapters of docs/guide.md equal to the typed examples: the n-th ```cpp block
# right after a "<!-- checked by tests/docs/check_typed_guide.sh -->" line must be the n-th
# "[typed-guide]" region of the given files, in their order, line for line (the region's common
# indentation removed).
# Usage: check_typed_guide.sh GUIDE_MD SOURCE...
set -euo pipefail
guide=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk -v d="$dir" '/^<!-- checked by tests\/docs\/check_typed_guide.sh -->$/ {mark=1; next}
  /^```cpp$/ && mark {n++; f=1; mark=0; printf "" > (d "/guide." n); next} {mark=0}
  /^```/ {f=0} f {print > (d "/guide." n)}' "$guide"
n=0
for source in "$@"; do
  n=$(awk -v d="$dir" -v n="$n" '/\/\/ \[typed-guide\]$/ {n++; f=1; printf "" > (d "/raw." n); next}
    /\/\/ \[\/typed-guide\]$/ {f=0} f {print > (d "/raw." n)} END {print n}' "$source")
done

blocks=$(find "$dir" -name 'guide.*' | wc -l)
status=0
if [ "$blocks" -ne "$n" ]; then
  echo "the guide has $blocks checked typed blocks, the sources have $n [typed-guide] regions"
  status=1
fi
for ((i = 1; i <= blocks && i <= n; i++)); do
  indent=$(awk 'NF { match($0, /^ */); if (min == "" || RLENGTH < min) min = RLENGTH } END { print min + 0 }' "$dir/raw.$i")
  awk -v k="$indent" '{ print substr($0, k + 1) }' "$dir/raw.$i" > "$dir/src.$i"
  if ! diff -u --label "guide typed block $i" --label "source region $i" "$dir/guide.$i" "$dir/src.$i"; then
    status=1
  fi
done
exit $status
