#!/usr/bin/env bash
# fuzz_mp4_read.seeds.sh CORPUS_DIR: small MP4s of the writer and of ffmpeg.
set -euo pipefail
out=$1
build=$(cd "$out/../.." && pwd)
"$build/fuzzers/boxfile_seed_writer" "$out"
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i testsrc=size=32x32:rate=10 -frames:v 6 -c:v libx264 -bf 0 -g 3 -pix_fmt yuv420p "$tmp/v.h264"
"${ff[@]}" -f lavfi -i testsrc=size=32x32:rate=10 -frames:v 4 -c:v libx265 -x265-params log-level=error:bframes=0 "$tmp/v.h265"
"${ff[@]}" -f lavfi -i sine=sample_rate=8000 -t 0.3 -c:a aac "$tmp/a.aac"
"${ff[@]}" -r 10 -i "$tmp/v.h264" -i "$tmp/a.aac" -c copy "$out/ffmpeg_h264_aac.mp4"
"${ff[@]}" -r 10 -i "$tmp/v.h264" -i "$tmp/a.aac" -c copy -movflags +faststart "$out/ffmpeg_faststart.mp4"
"${ff[@]}" -r 10 -i "$tmp/v.h265" -i "$tmp/a.aac" -c copy "$out/ffmpeg_h265_aac.mp4"
# Fragmented files of other muxer options: empty moov, a fragment per
# frame, DASH with sidx, samples in the moov, defaults in tfhd.
"${ff[@]}" -r 10 -i "$tmp/v.h264" -i "$tmp/a.aac" -c copy -bsf:a aac_adtstoasc -movflags frag_keyframe+empty_moov "$out/ffmpeg_frag.mp4"
"${ff[@]}" -r 10 -i "$tmp/v.h264" -i "$tmp/a.aac" -c copy -bsf:a aac_adtstoasc -movflags frag_every_frame+empty_moov+default_base_moof "$out/ffmpeg_frag_every.mp4"
"${ff[@]}" -r 10 -i "$tmp/v.h264" -i "$tmp/a.aac" -c copy -bsf:a aac_adtstoasc -movflags dash "$out/ffmpeg_frag_dash.mp4"
"${ff[@]}" -r 10 -i "$tmp/v.h265" -i "$tmp/a.aac" -c copy -bsf:a aac_adtstoasc -movflags frag_keyframe "$out/ffmpeg_frag_h265_moov.mp4"
