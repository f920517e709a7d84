#!/usr/bin/env bash
# Builds and runs every test, and builds the benchmarks without running them (CTest knows only
# the tests), so a change that breaks one is seen at once; scripts/bench.sh runs them. With
# --sanitize, a separate build under AddressSanitizer and UndefinedBehaviorSanitizer runs the
# same suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The rooms stay shared libraries here, as in every test build (a benchmark measures the
# program as shipped only in scripts/bench.sh's own build).
dir="$root/build-test"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DQVX_BUILD_BENCH=ON -DQVX_SHARED_ROOMS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  # Line tables are all a sanitizer report needs; full debug info made this build tens of GB.
  dir="$root/build-asan"; args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQVX_SANITIZE=ON -DQVX_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
fi
bash "$root/scripts/build.sh" "$dir" "${args[@]}"
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
