#!/usr/bin/env bash
# Seeds: a few pictures from libx264 (Annex B) and the same stream as MP4
# samples (length-prefixed), plus start-code corner cases.
set -euo pipefail
d=$1
mkdir -p "$d"
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i testsrc=size=48x32:rate=25 -frames:v 3 -c:v libx264 -x264-params slices=2 "$d/x264.h264"
# MP4 keeps units length-prefixed, and its boxes open with 4-byte sizes too.
"${ff[@]}" -i "$d/x264.h264" -c copy -f mp4 -movflags +faststart "$d/x264.mp4"
printf '%b' '\x00\x00\x00\x01\x67\xaa\x00\x00\x01\x68\xbb' > "$d/codes"
printf '%b' '\x00\x00\x01\x65\x11\x00\x00\x03\x00\x00\x01\x41\x00\x00\x03\x00\x00\x03' > "$d/ep"
printf '%b' '\x00\x00\x00\x02\xaa\xbb\x00\x00\x00\x00\x00\x00\x00\x01\xcc' > "$d/prefixed"
