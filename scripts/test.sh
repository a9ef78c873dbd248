#!/usr/bin/env bash
# Installs what is needed, builds the kit and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build}
# A tree configured before keeps its build type (a sanitizer tree stays one).
type=()
[ -f "$build/CMakeCache.txt" ] || type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
"$root/scripts/build.sh" "$build" "${type[@]}" "$@"
cd "$build"
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
