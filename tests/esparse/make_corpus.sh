#!/usr/bin/env bash
# make_corpus.sh OUT_DIR: encodes the test streams with ffmpeg and records
# what ffprobe and the trace_headers filter read from each of them.
#   OUT/manifest        one "name kind" line per stream (kind h264, h265, aac)
#   OUT/name.<kind>     the elementary stream (Annex B or ADTS)
#   OUT/name.trace      trace_headers output (video)
#   OUT/name.probe      ffprobe stream and packet fields, compact key=value
#   OUT/name.order      coded picture numbers in display order, as decoded (h264)
#   OUT/name.pts        presentation time of each access unit in decoding order (h265)
#   OUT/name.asc        ffprobe's extradata of the audio remuxed to MP4 (aac)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../tools/stream_dir.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
stream_dir_enter "$1"

probe() { # file
  ffprobe -v error -show_entries stream=codec_name,profile,width,height,r_frame_rate,sample_rate,channels:packet=pos,size \
    -of compact=p=1 "$1" > "${1%.*}.probe"
}

trace() { # file
  ffmpeg -hide_banner -nostdin -nostats -loglevel info -i "$1" -c copy -bsf:v trace_headers -f null - \
    2> "${1%.*}.trace"
}

# Keeps at most as many encoders running as there are cores.
throttle() {
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
}

order() { # file
  ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 "$1" | grep -o '^[0-9]*' > "${1%.*}.order"
}

# h264 NAME SIZE RATE [ffmpeg options...]; FRAMES pictures (12)
h264() {
  local name=$1 size=$2 rate=$3 frames=${FRAMES:-12}; shift 3
  echo "$name h264" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "testsrc=size=$size:rate=$rate" -frames:v "$frames" -c:v libx264 "$@" "$name.h264"
    [ -z "${REWRITE:-}" ] || "$REWRITE" "$name.h264"
    trace "$name.h264"; probe "$name.h264"; order "$name.h264"
  } &
  throttle
}

h264 baseline      64x48   25         -profile:v baseline -pix_fmt yuv420p
h264 main_ntsc     96x64   30000/1001 -profile:v main -pix_fmt yuv420p -refs 2
h264 high_50       160x96  50         -profile:v high -pix_fmt yuv420p -refs 5
h264 high10        64x48   24         -profile:v high10 -pix_fmt yuv420p10le
h264 high422       80x48   25         -profile:v high422 -pix_fmt yuv422p
h264 high444_odd   65x47   25         -profile:v high444 -pix_fmt yuv444p
h264 high444_cqm   48x33   25         -profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt
h264 mono_odd      63x45   25         -pix_fmt gray
h264 interlaced    96x100  25         -pix_fmt yuv420p -x264-params interlaced=1:tff=1
h264 interlaced422 64x54   25         -pix_fmt yuv422p -x264-params interlaced=1:bff=1
h264 cqm_vui       80x64   60000/1001 -profile:v high -pix_fmt yuv420p -x264-params cqm=jvt \
     -vf setsar=7/5 -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv
h264 sar_169       64x48   30         -pix_fmt yuv420p -vf setsar=4/3
h264 slices        128x96  25         -pix_fmt yuv420p -x264-params slices=4
h264 crop_odd      110x58  12         -pix_fmt yuv420p -x264-params aud=1
h264 intra_cabac0  48x48   1          -pix_fmt yuv420p -x264-params keyint=1:cabac=0

# Reordered pictures: every picture order count type, B-frames in a
# pyramid and flat, open GOPs. x264 writes type 0 with B-frames and type 2
# without; type 1 is that type 2 stream with its SPS rewritten.
FRAMES=30 h264 poc0_pyramid 64x48 30000/1001 -pix_fmt yuv420p -bf 3 -x264-params b-pyramid=normal:b-adapt=0:keyint=12
FRAMES=30 h264 poc0_flat    64x48 25         -pix_fmt yuv420p -bf 3 -x264-params b-pyramid=none:b-adapt=0:keyint=12
FRAMES=30 h264 poc0_opengop 64x48 25         -pix_fmt yuv420p -bf 2 -x264-params open-gop=1:b-adapt=0:keyint=10:min-keyint=10:scenecut=0
FRAMES=30 h264 poc0_mbaff   64x64 25         -pix_fmt yuv420p -bf 2 -x264-params interlaced=1:b-adapt=0:keyint=12:cabac=0
FRAMES=20 h264 poc2         64x48 25         -pix_fmt yuv420p -bf 0 -x264-params keyint=8
FRAMES=20 REWRITE=$here/sps_poc1.py h264 poc1 64x48 25 -pix_fmt yuv420p -bf 0 -x264-params keyint=8

# h265 NAME SIZE RATE [x265 params] [ffmpeg options...]; FRAMES pictures
# (12). Encoded into Matroska first, whose packets carry the presentation
# times (name.pts, in decoding order), then copied out as Annex B.
h265() {
  local name=$1 size=$2 rate=$3 params=$4 frames=${FRAMES:-12}; shift 4
  echo "$name h265" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "testsrc=size=$size:rate=$rate" -frames:v "$frames" -c:v libx265 \
      -x265-params "log-level=error:$params" "$@" "$name.mkv"
    ffprobe -v error -show_entries packet=pts -of csv=p=0 "$name.mkv" > "$name.pts"
    "${ff[@]}" -i "$name.mkv" -c copy -bsf:v hevc_mp4toannexb "$name.h265"
    rm -f "$name.mkv"
    trace "$name.h265"; probe "$name.h265"
  } &
  throttle
}

h265 hevc          64x48    25         ""
h265 hevc_odd      66x46    30000/1001 "bframes=0" -pix_fmt yuv420p
h265 hevc_main10   96x64    24         "" -pix_fmt yuv420p10le
h265 hevc_422      80x48    25         "" -pix_fmt yuv422p
h265 hevc_444_odd  66x42    25         "" -pix_fmt yuv444p
h265 hevc_gray     64x64    25         "" -pix_fmt gray
h265 hevc_big      1280x720 50         "bframes=2:ctu=32:scaling-list=default" -pix_fmt yuv420p
h265 hevc_slices   176x144  25         "slices=4:bframes=3:b-pyramid=0" -pix_fmt yuv420p
h265 hevc_hrd      128x96   25         "hrd=1:vbv-maxrate=500:vbv-bufsize=500:temporal-layers=1" -pix_fmt yuv420p
# Reordered pictures: B-frames in a pyramid with closed and open GOPs
# (leading pictures after IDR_W_RADL and CRA pictures), POC lsb wrapping
# (short lsb, long stream) and RPS prediction.
FRAMES=40 h265 hevc_pyramid 64x48 25 "bframes=4:b-pyramid=1:keyint=16:min-keyint=16:scenecut=0:open-gop=0" -pix_fmt yuv420p
FRAMES=40 h265 hevc_opengop 64x48 25 "bframes=3:keyint=12:min-keyint=12:scenecut=0:open-gop=1" -pix_fmt yuv420p
FRAMES=40 h265 hevc_radl    64x48 25 "bframes=3:keyint=10:min-keyint=10:scenecut=0:open-gop=0:radl=2" -pix_fmt yuv420p
FRAMES=300 h265 hevc_long   32x32 25 "bframes=3:keyint=300:min-keyint=300:scenecut=0" -pix_fmt yuv420p

# aac NAME RATE CHANNELS PROFILE
aac() {
  echo "$1 aac" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$2" -t 0.15 -ac "$3" -c:a aac -profile:a "$4" "$1.aac"
    probe "$1.aac"
    "${ff[@]}" -i "$1.aac" -c copy -f mp4 "$1.m4a"
    ffprobe -v error -show_streams -show_data "$1.m4a" > "$1.asc"
    rm -f "$1.m4a"
  } &
  throttle
}
for rate in 8000 11025 12000 16000 22050 24000 32000 44100 48000 64000 88200 96000; do
  for ch in 1 2 6; do aac "lc_${rate}_$ch" "$rate" "$ch" aac_low; done
done
aac main_44100_2 44100 2 aac_main
aac main_48000_6 48000 6 aac_main
aac main_8000_1 8000 1 aac_main

wait
# A failed job leaves its outputs missing; check them all before publishing.
fail=0
while read -r name kind; do
  for f in "$name.$kind" "$name.probe"; do [ -s "$f" ] || { echo "missing $f" >&2; fail=1; }; done
  if [ "$kind" != aac ] && ! grep -q 'Packet:' "$name.trace"; then echo "bad $name.trace" >&2; fail=1; fi
  if [ "$kind" = h264 ] && [ ! -s "$name.order" ]; then echo "missing $name.order" >&2; fail=1; fi
  if [ "$kind" = h265 ] && [ ! -s "$name.pts" ]; then echo "missing $name.pts" >&2; fail=1; fi
  if [ "$kind" = aac ] && ! grep -q '^extradata_size=' "$name.asc"; then echo "bad $name.asc" >&2; fail=1; fi
done < manifest.tmp
[ $fail -eq 0 ] || exit 1
mv manifest.tmp manifest
