#!/usr/bin/env bash
# Seeds: short libx265 streams with reordered pictures, open and closed
# GOPs, sub-layers, slices, 10-bit and 4:4:4.
set -euo pipefail
d=$1
mkdir -p "$d"
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
src=(-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx265)
"${ff[@]}" "${src[@]}" -x265-params log-level=error:bframes=3:keyint=5:open-gop=1 "$d/opengop.h265"
"${ff[@]}" "${src[@]}" -x265-params log-level=error:bframes=2:keyint=4:open-gop=0:radl=1 "$d/radl.h265"
"${ff[@]}" "${src[@]}" -x265-params log-level=error:slices=3:temporal-layers=1:hrd=1:vbv-maxrate=300:vbv-bufsize=300 "$d/layers.h265"
"${ff[@]}" "${src[@]}" -pix_fmt yuv444p10le -x265-params log-level=error:scaling-list=default "$d/rext.h265"
