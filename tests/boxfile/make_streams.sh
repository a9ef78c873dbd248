#!/usr/bin/env bash
# make_streams.sh OUT_DIR: encodes the elementary streams the recording
# tests feed to the writer.
#   OUT/manifest   one "name kind rate" line per stream (kind h264, h265 or
#                  aac; rate in frames per second or samples per second)
#   OUT/name.kind  the stream (Annex B or ADTS)
#   kind ref: name.mp4 (ffmpeg's, exact times, B-frames) and name.h264;
#   kind ref5: the same for H.265, name.mp4 and name.h265;
#   kind refa: name.m4a and name.aac
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../tools/stream_dir.sh"
stream_dir_enter "$1"
x264=(-c:v libx264 -bf 0 -g 20 -x264-params keyint=20:min-keyint=20:scenecut=0:log-level=error)
x265=(-c:v libx265 -x265-params bframes=0:keyint=20:min-keyint=20:scenecut=0:log-level=error)

# video NAME KIND SIZE RATE FRAMES [encoder options...]
video() {
  local name=$1 kind=$2 size=$3 rate=$4 frames=$5; shift 5
  echo "$name $kind $rate" >> manifest.tmp
  "${ff[@]}" -f lavfi -i "testsrc2=size=$size:rate=$rate" -frames:v "$frames" "$@" "$name.$kind" &
}

# audio NAME RATE CHANNELS SECONDS
audio() {
  echo "$1 aac $2" >> manifest.tmp
  "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$2" -t "$4" -ac "$3" -c:a aac -profile:a aac_low "$1.aac" &
}

video h264_baseline_320x240 h264 320x240 25 50 "${x264[@]}" -profile:v baseline -pix_fmt yuv420p
video h264_main_640x360 h264 640x360 30 45 "${x264[@]}" -profile:v main -pix_fmt yuv420p
video h264_high_1280x720 h264 1280x720 50 40 "${x264[@]}" -profile:v high -pix_fmt yuv420p
video h264_high_174x98 h264 174x98 24 30 "${x264[@]}" -profile:v high -pix_fmt yuv420p
video h265_main_320x240 h265 320x240 25 45 "${x265[@]}" -pix_fmt yuv420p
video h265_main10_176x144 h265 176x144 25 30 "${x265[@]}" -pix_fmt yuv420p10le
wait
audio aac_44100_2 44100 2 2.0
audio aac_48000_1 48000 1 1.5
audio aac_22050_2 22050 2 1.5
audio aac_8000_1 8000 1 1.5
audio aac_48000_6 48000 6 1.0
audio aac_96000_2 96000 2 1.0
wait

# MP4 files of another muxer: interleaved chunks of several samples, with
# moov at the end and in front (faststart).
mux() { # NAME VIDEO RATE AUDIO [options...]
  local name=$1 v=$2 r=$3 a=$4; shift 4
  echo "$name mp4 0" >> manifest.tmp
  "${ff[@]}" -r "$r" -i "$v" -i "$a" -c copy "$@" "$name.mp4" &
}
mux ff_h264_aac h264_main_640x360.h264 30 aac_44100_2.aac
mux ff_h264_aac_faststart h264_baseline_320x240.h264 25 aac_48000_1.aac -movflags +faststart
mux ff_h265_aac h265_main_320x240.h265 25 aac_22050_2.aac
mux ff_h264_high h264_high_1280x720.h264 50 aac_8000_1.aac -movflags +faststart
wait

# Reordered pictures with exact times: encoded straight into MP4 by
# ffmpeg, whose stream copy of that file is the reference, and the same
# stream as Annex B; AAC the same way from ADTS.
exact() { # NAME RATE [encoder options...]
  local name=$1 rate=$2; shift 2
  echo "$name ref $rate" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "testsrc2=size=96x64:rate=$rate" -frames:v 40 -c:v libx264 -pix_fmt yuv420p "$@" "$name.enc.mp4"
    "${ff[@]}" -i "$name.enc.mp4" -c copy "$name.mp4"
    "${ff[@]}" -i "$name.enc.mp4" -c copy -bsf:v h264_mp4toannexb -f h264 "$name.h264"
    rm -f "$name.enc.mp4"
  } &
}
exact ref_pyramid_ntsc 30000/1001 -bf 3 -x264-params b-pyramid=normal:b-adapt=0:keyint=15:log-level=error
exact ref_flat_25 25/1 -bf 3 -x264-params b-pyramid=none:b-adapt=0:keyint=15:log-level=error
exact ref_opengop_25 25/1 -bf 2 -x264-params open-gop=1:b-adapt=0:keyint=12:min-keyint=12:scenecut=0:log-level=error
exact ref_nob_ntsc 30000/1001 -bf 0 -x264-params keyint=15:log-level=error
exact ref_film 24000/1001 -bf 2 -x264-params keyint=15:log-level=error
# The same for H.265 (kind ref5: name.mp4 and name.h265), libx265 with
# B-frames in a pyramid, open GOPs and leading pictures after IDR.
exact5() { # NAME RATE X265_PARAMS
  local name=$1 rate=$2 params=$3
  echo "$name ref5 $rate" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "testsrc2=size=96x64:rate=$rate" -frames:v 40 -c:v libx265 -pix_fmt yuv420p \
      -x265-params "log-level=error:$params" "$name.enc.mp4"
    "${ff[@]}" -i "$name.enc.mp4" -c copy "$name.mp4"
    "${ff[@]}" -i "$name.enc.mp4" -c copy -bsf:v hevc_mp4toannexb -f hevc "$name.h265"
    rm -f "$name.enc.mp4"
  } &
}
exact5 ref5_pyramid_ntsc 30000/1001 bframes=4:b-pyramid=1:keyint=15:min-keyint=15:scenecut=0:open-gop=0
exact5 ref5_opengop_25 25/1 bframes=3:keyint=12:min-keyint=12:scenecut=0:open-gop=1
exact5 ref5_radl_film 24000/1001 bframes=3:keyint=10:min-keyint=10:scenecut=0:open-gop=0:radl=2
refa() { # NAME RATE
  echo "$1 refa $2" >> manifest.tmp
  {
    "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$2" -t 1.0 -ac 2 -c:a aac "$1.aac"
    "${ff[@]}" -i "$1.aac" -c copy "$1.m4a"
  } &
}
refa refa_44100 44100
refa refa_48000 48000
wait

fail=0
while read -r name kind rate; do
  case $kind in
    ref) files="$name.mp4 $name.h264" ;;
    ref5) files="$name.mp4 $name.h265" ;;
    refa) files="$name.m4a $name.aac" ;;
    *) files="$name.$kind" ;;
  esac
  for f in $files; do [ -s "$f" ] || { echo "missing $f" >&2; fail=1; }; done
done < manifest.tmp
[ $fail -eq 0 ] || exit 1
mv manifest.tmp manifest
