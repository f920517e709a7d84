#!/usr/bin/env bash
# Builds the benchmarks and runs them all (or those whose name matches $1); each prints its
# figures and its ratio against the peer tool it is compared with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_BUILD_TESTS=ON -DQVX_BUILD_BENCH=ON
cd "$root/build-bench"
for b in $(find bench -maxdepth 3 -type f -executable -name '*bench*' | sort); do
  [ -n "${1:-}" ] && [[ "$b" != *"$1"* ]] && continue
  echo "== $b"
  "$b"
done
