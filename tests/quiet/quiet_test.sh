#!/usr/bin/env bash
# quiet_test.sh PROBE WORK: the probe's library lines go to standard error,
# never standard output; BASEKIT_LOG_LEVEL=off silences them all.
set -euo pipefail
probe=$1 work=$2
mkdir -p "$work"
env -u BASEKIT_LOG_LEVEL "$probe" "$work/junk.bin" >"$work/out" 2>"$work/err"
[ ! -s "$work/out" ] || { echo "standard output is not empty:" >&2; cat -A "$work/out" >&2; exit 1; }
grep -q "err: " "$work/err" || { echo "no library line on standard error:" >&2; cat "$work/err" >&2; exit 1; }
for want in "segvault/smss_stor:" "boxfile/mp4_lib:" "basekit/json:" "err: dir_make("; do
  grep -qF "$want" "$work/err" || { echo "missing '$want' on standard error" >&2; cat "$work/err" >&2; exit 1; }
done
for level in off 0; do
  BASEKIT_LOG_LEVEL=$level "$probe" "$work/junk.bin" >"$work/out" 2>"$work/err"
  [ ! -s "$work/out" ] || { echo "standard output is not empty at $level" >&2; exit 1; }
  if grep -v '^quiet_probe: ' "$work/err" | grep -q .; then
    echo "BASEKIT_LOG_LEVEL=$level left lines:" >&2; cat "$work/err" >&2; exit 1
  fi
done
# error keeps error lines; an unknown word is reported and ignored.
BASEKIT_LOG_LEVEL=error "$probe" "$work/junk.bin" >"$work/out" 2>"$work/err"
grep -q "err: " "$work/err" || { echo "error level dropped error lines" >&2; exit 1; }
BASEKIT_LOG_LEVEL=loud "$probe" "$work/junk.bin" >"$work/out" 2>"$work/err"
grep -q "BASEKIT_LOG_LEVEL=loud is not" "$work/err" || { echo "unknown level not reported" >&2; cat "$work/err" >&2; exit 1; }
[ ! -s "$work/out" ] || { echo "standard output is not empty" >&2; exit 1; }
echo "ok"
