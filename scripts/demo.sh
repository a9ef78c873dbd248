#!/usr/bin/env bash
# Installs what is needed, builds the kit and runs its demo: the recording
# system on the bus (the default) or, with --store, the store on its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build}
# A tree configured before keeps its build type (a sanitizer tree stays one).
type=()
[ -f "$build/CMakeCache.txt" ] || type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
"$root/scripts/build.sh" "$build" "${type[@]}"
if [ "${1:-}" = "--store" ]; then
  shift
  if [ -x "$build/examples/orvex_demo" ]; then
    exec "$build/examples/orvex_demo" "$@"
  fi
elif [ -x "$build/examples/bus/orvex_bus_demo" ]; then
  exec "$build/examples/bus/orvex_bus_demo" "$@"
fi
echo "The kit is built in $build (libraries under $build/src)."
echo "The recorder demo is not part of this version yet."
