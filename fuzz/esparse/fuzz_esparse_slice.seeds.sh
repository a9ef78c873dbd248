#!/usr/bin/env bash
# Seeds: slice header starts with first_mb_in_slice 0, 22 and one read
# across an emulation-prevention byte.
set -euo pipefail
d=$1
mkdir -p "$d"
printf '%b' '\x65\x88\x84\x00' > "$d/idr_first"
printf '%b' '\x41\x0b\x80' > "$d/slice_22"
printf '%b' '\x41\x00\x00\x03\x01\x80\x00\x00' > "$d/across_03"
