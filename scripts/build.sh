#!/usr/bin/env bash
# build.sh DIR [cmake args...]: installs what is missing, configures DIR once and builds it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# Paths relative to the tree in the compiler cache, so every clone shares it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The test programs share a precompiled header; the cache reuses their objects only when told
# that the header's defines and time stamps do not matter.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
bash "$root/scripts/install-deps.sh"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${generator[@]}" "$@"
fi
cmake --build "$dir" --parallel "$(nproc)"
