#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a bounded time.
# QVX_FUZZ_SECONDS: total running time, shared by the targets (default 60).
# QVX_FUZZ_BUILD_DIR: build folder (default build-fuzz). QVX_FUZZ_JOBS: build jobs (3).
# Exits non-zero when a target finds a crash, a leak or a time-out; the reproducer is left
# in <build>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
total=${QVX_FUZZ_SECONDS:-60}
build=${QVX_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${QVX_FUZZ_JOBS:-3}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$jobs"

targets=()
for t in header_decoder_fuzz sanitizer_fuzz intake_fuzz; do
  [[ -x "$build/$t" ]] && targets+=("$t")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no target was built" >&2
  exit 1
fi
per=$((total / ${#targets[@]}))
((per < 1)) && per=1

mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${per}s"
  # Logging of the code under test goes to a file; libFuzzer's own report to the terminal.
  if ! "$build/$t" -max_total_time="$per" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$corpus" "$root/fuzz/seeds/$t" >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED; see $build/$t.log and $build/artifacts/" >&2
    grep -aE '^(==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)' "$build/$t.log" | head -20 >&2 || true
    status=1
  else
    grep -aE '^stat::number_of_executed_units' "$build/$t.log" || true
  fi
done
exit $status
