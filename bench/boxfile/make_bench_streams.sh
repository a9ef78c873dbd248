#!/usr/bin/env bash
# make_bench_streams.sh OUT_DIR: 60 s of 1080p30 H.264 (no B-frames, a key
# frame a second, 8 Mbit/s: access units of about 5 to 300 KB) and of AAC
# (48 kHz stereo, about 400 bytes a frame), made once and kept.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -s video_1080p30.h264 ] && [ -s audio_60s.aac ] && exit 0
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=30" -vf "noise=alls=8:allf=t" -t 60 \
  -c:v libx264 -preset ultrafast -bf 0 -g 30 -b:v 8M -maxrate 10M -bufsize 16M -pix_fmt yuv420p video.tmp.h264
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 -ac 2 -c:a aac -b:a 128k audio.tmp.aac
mv video.tmp.h264 video_1080p30.h264
mv audio.tmp.aac audio_60s.aac
