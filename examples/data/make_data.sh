#!/usr/bin/env bash
# Regenerates the demo's input streams from ffmpeg's test sources: 5 s of
# H.264 (Annex B, 320x240, 25 fps, a key frame every second, no B-frames)
# and 5 s of AAC LC in ADTS (44.1 kHz mono, a 440 Hz tone).
set -euo pipefail
cd "$(dirname "$0")"
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 5 -pix_fmt yuv420p \
  -c:v libx264 -profile:v baseline -bf 0 -g 25 -b:v 300k \
  -x264-params keyint=25:min-keyint=25:scenecut=0:log-level=error demo.h264
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 5 -ac 1 \
  -c:a aac -profile:a aac_low -b:a 64k demo.aac
