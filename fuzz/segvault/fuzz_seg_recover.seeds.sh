#!/usr/bin/env bash
# fuzz_seg_recover.seeds.sh CORPUS_DIR: the image as it is under each cache
# choice, and a few patches of the records recovery reads.
set -euo pipefail
d=$1
mkdir -p "$d"
printf '%b' '\x00\x00' > "$d/plain"
printf '%b' '\x26\x1f' > "$d/caches_resealed"
# Cluster 2's statistics claim 200 segments (seg_cnt at S + 32).
printf '%b' '\x01\x04\x02\x02\x20\x04\x00\x00\x00\xc8' > "$d/stat_count"
# Cluster 2's meta record broken: recovery from the statistics and segments.
printf '%b' '\x00\x00\x02\x00\x28\x02\xaa\x55' > "$d/meta_broken"
# Cluster 3's second segment meta claims a huge payload, resealed.
printf '%b' '\x02\x10\x03\x0a\x14\x04\x7f\xff\xff\xff' > "$d/seg_len"
# Cluster 2's index entry 1 points past its slot, resealed.
printf '%b' '\x00\x08\x02\x3f\xac\x04\x00\x00\x3f\x00' > "$d/index_pos"
# Cluster 3's first payload changed under its check: the chain ends before it.
printf '%b' '\x00\x00\x03\x06\x00\x04\xde\xad\xbe\xef' > "$d/payload_torn"
