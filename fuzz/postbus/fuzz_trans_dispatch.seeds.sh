#!/usr/bin/env bash
# Seeds of fuzz_trans_dispatch written into $1: transactions opened,
# fed, closed and timed out with well-formed headers and records.
set -euo pipefail
python3 - "$1" <<'PY'
import os, struct, sys
out = sys.argv[1]
NAMES = ["t_open", "t_data", "t_close", "t_duo", "t_orphan", "unknown_type", "t"]
def msg(name_no, to_sel, act, extra=b""):
    hs = (len(NAMES[name_no]) & ~3) + 48
    body = bytes(hs) + struct.pack("<I", 7) + bytes(12) + extra   # {n, empty lenstr}
    sel = 0x01 | 0x02 | 0x08 | (to_sel << 4)
    return bytes([0, sel, name_no]) + struct.pack("<H", len(body)) + body + bytes(act)
def tick(t):
    return bytes([3]) + struct.pack("<I", t)
seeds = {
    "open_data_close": bytes([0]) + msg(0, 0, [0]) + msg(1, 1, [0]) + msg(2, 1, [4, 0]),
    "default_many": bytes([0]) + msg(4, 0, [0]) + b"".join(msg(1, 1, [0]) for _ in range(18)) + msg(1, 1, [2, 5]),
    "timeouts": bytes([0]) + msg(0, 0, [0]) + msg(3, 0, [6, 10, 0, 0, 0]) + tick(200000) + bytes([7]) + tick(400000),
    "transfer": bytes([7]) + msg(0, 0, [0]) + msg(1, 3, [0]),
    "check_on": bytes([8]) + msg(0, 0, [1]) + msg(1, 1, [5, 0]),
}
for k, v in seeds.items():
    with open(os.path.join(out, "seed_" + k), "wb") as f:
        f.write(v)
PY
