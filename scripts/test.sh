#!/usr/bin/env bash
# Installs what is needed, builds the kit and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cd "$build"
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
