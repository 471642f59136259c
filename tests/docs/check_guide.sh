#!/usr/bin/env bash
# Keeps docs/guide.md and the program that compiles its code equal: the n-th ```cpp block of the
# guide must be the n-th "[guide]" region of the program, line for line (the region's common
# indentation removed), and every line of a ```cmake block must be a line of the outside
# consumer's CMakeLists.txt, which tests/package builds.
# Usage: check_guide.sh GUIDE_MD PROGRAM_CPP CONSUMER_CMAKELISTS
set -euo pipefail
guide=$1
program=$2
consumer=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A block right after a "<!-- checked by ... -->" line is kept equal to its source by another test.
awk -v d="$dir" '/^<!-- checked by / {skip=1; next} /^```cpp$/ && skip {skip=0; next} {skip=0}
  /^```cpp$/ {n++; f=1; printf "" > (d "/guide." n); next} /^```/ {f=0} f {print > (d "/guide." n)}' "$guide"
awk -v d="$dir" '/\/\/ \[guide\]$/ {n++; f=1; printf "" > (d "/raw." n); next} /\/\/ \[\/guide\]$/ {f=0} f {print > (d "/raw." n)}' "$program"
awk -v d="$dir" '/^```cmake$/ {f=1; next} /^```/ {f=0} f && NF {print > (d "/cmake")}' "$guide"

blocks=$(find "$dir" -name 'guide.*' | wc -l)
regions=$(find "$dir" -name 'raw.*' | wc -l)
status=0
if [ "$blocks" -ne "$regions" ]; then
  echo "the guide has $blocks C++ blocks, $(basename "$program") has $regions [guide] regions"
  status=1
fi
for ((i = 1; i <= blocks && i <= regions; i++)); do
  indent=$(awk 'NF { match($0, /^ */); if (min == "" || RLENGTH < min) min = RLENGTH } END { print min + 0 }' "$dir/raw.$i")
  awk -v k="$indent" '{ print substr($0, k + 1) }' "$dir/raw.$i" > "$dir/src.$i"
  if ! diff -u --label "guide block $i" --label "program region $i" "$dir/guide.$i" "$dir/src.$i"; then
    status=1
  fi
done
if [ -f "$dir/cmake" ]; then
  while IFS= read -r line; do
    if ! grep -Fxq -- "$line" "$consumer"; then
      echo "cmake line not in $(basename "$consumer"): $line"
      status=1
    fi
  done < "$dir/cmake"
fi
[ "$status" -eq 0 ] && echo "guide: $blocks C++ blocks match"
exit "$status"
