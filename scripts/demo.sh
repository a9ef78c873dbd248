#!/usr/bin/env bash
# Installs what is needed, builds the kit and runs its demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x "$build/examples/orvex_demo" ]; then
  exec "$build/examples/orvex_demo" "$@"
fi
echo "The kit is built in $build (libraries under $build/src)."
echo "The recorder demo is not part of this version yet."
