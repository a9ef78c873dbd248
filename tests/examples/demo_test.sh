#!/usr/bin/env bash
# demo_test.sh DEMO DIR SEED: runs the demo with a power cut (or none for
# SEED "none") and checks what a user sees: the exit status, the report,
# and an MP4 that ffprobe and ffmpeg accept with both streams.
set -euo pipefail
demo=$1 dir=$2 seed=$3
command -v ffprobe >/dev/null || { echo "ffprobe is missing" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
rm -rf "$dir"
if [ "$seed" = none ]; then args=(--no-cut); else args=(--seed "$seed"); fi
out=$("$demo" --dir "$dir" "${args[@]}")
echo "$out"
for word in "format:" "record:" "reopen:" "recover:" "export:" "done:"; do
  grep -q "^$word" <<<"$out" || { echo "the report has no '$word' line" >&2; exit 1; }
done
grep -q " 0 lost, 0 changed" <<<"$out" || { echo "acknowledged frames were lost" >&2; exit 1; }
grep -q "(0 of them torn)" <<<"$out" || { echo "a segment cut in mid-write came back torn" >&2; exit 1; }
streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$dir/out.mp4" | sort | tr '\n' ' ')
[ "$streams" = "aac h264 " ] || { echo "ffprobe shows streams '$streams'" >&2; exit 1; }
errors=$(ffmpeg -nostdin -v error -i "$dir/out.mp4" -f null - 2>&1)
[ -z "$errors" ] || { echo "ffmpeg reports: $errors" >&2; exit 1; }
echo "ok"
