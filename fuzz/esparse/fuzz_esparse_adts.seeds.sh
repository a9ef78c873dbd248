#!/usr/bin/env bash
# Seeds: a short AAC LC and an AAC Main stream as ADTS, and a header with CRC.
set -euo pipefail
d=$1
mkdir -p "$d"
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.05 -ac 2 -c:a aac "$d/lc.aac"
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.2 -ac 1 -c:a aac -profile:a aac_main "$d/main.aac"
printf '%b' '\x01\x02\x03\xff\xf8\x50\x80\x0d\x7f\xfc\xab\xcd' > "$d/crc"
