#!/usr/bin/env bash
# Seeds: LC 44100 stereo, the 5-byte form with an explicit rate, index 13.
set -euo pipefail
d=$1
mkdir -p "$d"
printf '%b' '\x12\x10' > "$d/lc_44100_2"
printf '%b' '\x17\x90\x00\xab\xe0' > "$d/explicit_44000"
printf '%b' '\x16\x88' > "$d/index13"
