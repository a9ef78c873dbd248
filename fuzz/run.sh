#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR [SECONDS]: runs every fuzz_* binary for a bounded time.
# Seeds: fuzz/<lib>/seeds/<target>/ if present, plus whatever
# fuzz/<lib>/<target>.seeds.sh writes into the directory it is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
secs=${2:-30}
status=0
for bin in "$build"/fuzzers/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  for d in "$root"/fuzz/*/seeds/"$name"; do
    [ -d "$d" ] && cp -n "$d"/* "$corpus"/ 2>/dev/null || true
  done
  for s in "$root"/fuzz/*/"$name".seeds.sh; do
    [ -x "$s" ] && "$s" "$corpus"
  done
  echo "== $name for ${secs}s"
  if ! (cd "$build" && "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "$corpus" > "$build/$name.log" 2>&1); then
    echo "FAIL: $name (see $build/$name.log)"; tail -50 "$build/$name.log"
    status=1
  fi
done
exit $status
