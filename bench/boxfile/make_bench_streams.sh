#!/usr/bin/env bash
# make_bench_streams.sh OUT_DIR: a 1080p H.264 stream (no B-frames) of well
# over 100 MB and 8 s of AAC, made once and kept.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -s video.h264 ] && [ -s audio.aac ] && exit 0
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=25" -vf "noise=alls=20:allf=t" -frames:v 200 \
  -c:v libx264 -preset ultrafast -bf 0 -g 50 -qp 28 -pix_fmt yuv420p video.tmp.h264
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 8 -ac 2 -c:a aac -b:a 192k audio.tmp.aac
mv video.tmp.h264 video.h264
mv audio.tmp.aac audio.aac
