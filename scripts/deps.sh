#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build git libboost1.81-dev libssl-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev pkgconf dpkg-dev file lintian help2man
      python3 python3-venv openssl
      clang-14 libclang-rt-14-dev llvm-14  # these three for the fuzz preset only
      iproute2 nftables vde2  # the cluster tests: network namespaces, partitions, delay
      valgrind linux-perf)  # bench/typed_bench (callgrind.h), scripts/bench-typed.sh and scripts/profile-e2e.sh
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
