#!/usr/bin/env bash
# snippet_test.sh NAME BINARY WORK_DIR AAC: runs one README example in a
# fresh directory; the MP4 one is also checked with ffprobe.
set -euo pipefail
name=$1 bin=$2 work=$3 aac=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"
case $name in
  boxfile_aac)
    command -v ffprobe >/dev/null || { echo "ffprobe is missing" >&2; exit 1; }
    "$bin" "$aac" out.mp4
    codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 out.mp4)
    [ "$codec" = aac ] || { echo "ffprobe shows '$codec'" >&2; exit 1; }
    errors=$(ffmpeg -nostdin -v error -i out.mp4 -f null - 2>&1)
    [ -z "$errors" ] || { echo "ffmpeg reports: $errors" >&2; exit 1; }
    ;;
  filedev_image)
    "$bin" store.img | grep -q "store.img: 64 clusters, 62 free"
    "$bin" store.img | grep -q "62 free" # the second run finds the store
    ;;
  sysglue_table)
    "$bin" note.txt
    grep -q "written through the table" note.txt
    ;;
  kindreg_registry)
    "$bin" | grep -q "cam_open: 0, creates 1; cam_frame: 0; cam_frame without an object: -11"
    ;;
  postbus_pair)
    out=$("$bin")
    echo "$out"
    key=$(sed -n 's/^note on \(readme_bus_[0-9]*\): "hello from the sender"$/\1/p' <<<"$out")
    [ -n "$key" ] || { echo "no message from the sender" >&2; exit 1; }
    # Both processes have gone: nothing of the key may be left.
    left=$(ls /dev/shm | grep -E "(^|[^0-9])${key}([^0-9]|$)" || true)
    [ -z "$left" ] || { echo "left in /dev/shm: $left" >&2; exit 1; }
    ;;
  *)
    "$bin"
    ;;
esac
