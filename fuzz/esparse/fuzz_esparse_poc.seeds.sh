#!/usr/bin/env bash
# Seeds: short libx264 streams with each picture order count type and
# reordered pictures (B-frames in a pyramid, interlaced with bottom deltas).
set -euo pipefail
d=$1
mkdir -p "$d"
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
src=(-f lavfi -i testsrc=size=48x32:rate=25 -frames:v 8 -c:v libx264 -pix_fmt yuv420p)
"${ff[@]}" "${src[@]}" -bf 3 -x264-params b-pyramid=normal:b-adapt=0:keyint=4 "$d/poc0_pyramid.h264"
"${ff[@]}" "${src[@]}" -bf 2 -x264-params interlaced=1:b-adapt=0 "$d/poc0_mbaff.h264"
"${ff[@]}" "${src[@]}" -bf 0 "$d/poc2.h264"
"$(dirname "${BASH_SOURCE[0]}")/../../tests/esparse/sps_poc1.py" "$d/poc2.h264" 2>/dev/null && mv "$d/poc2.h264" "$d/poc1.h264" || true
"${ff[@]}" "${src[@]}" -bf 0 "$d/poc2.h264"
