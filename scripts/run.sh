#!/usr/bin/env bash
# Builds Quorvex and starts it; it serves the interface on http://localhost:59269/ until
# Ctrl-C (or SIGTERM), which acts as the menu's "Quit".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF
exec "$root/build/quorvex" "$@"
