#!/usr/bin/env python3
"""sps_poc1.py FILE: rewrites, in place, the SPS of an H.264 Annex B stream
whose pic_order_cnt_type is 2 so that it uses type 1 (a cycle of two
reference frames with offsets 1 and 3, no deltas in the slice headers).
Without B-frames every picture is a reference picture, and the counts of
type 1 then still grow with the decoding order, so the slice headers stay
valid as they are."""
import re
import sys

HIGH = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}


def unescape(b):
    return re.sub(b'\x00\x00\x03', b'\x00\x00', b)


def escape(b):
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self, data):
        self.s = ''.join(f'{x:08b}' for x in data)
        self.p = 0

    def u(self, n):
        v = int(self.s[self.p:self.p + n] or '0', 2)
        self.p += n
        return v

    def ue(self):
        z = 0
        while self.s[self.p] == '0':
            z += 1
            self.p += 1
        self.p += 1
        return (1 << z) - 1 + (self.u(z) if z else 0)


def ue(v):
    b = f'{v + 1:b}'
    return '0' * (len(b) - 1) + b


def se(v):
    return ue(2 * v - 1 if v > 0 else -2 * v)


def rewrite_sps(nal):
    r = Bits(unescape(nal[1:]))
    profile = r.u(8)
    r.u(16)
    r.ue()
    if profile in HIGH:
        if r.ue() == 3:
            r.u(1)
        r.ue()
        r.ue()
        r.u(1)
        if r.u(1):
            sys.exit('scaling matrices are not handled')
    r.ue()
    cut = r.p
    if r.ue() != 2:
        sys.exit('the stream does not use pic_order_cnt_type 2')
    rest = r.s[r.p:].rstrip('0')[:-1]  # without the rbsp trailing bits
    bits = r.s[:cut] + ue(1) + '1' + se(0) + se(0) + ue(2) + se(1) + se(3) + rest + '1'
    bits += '0' * (-len(bits) % 8)
    raw = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return nal[:1] + escape(raw)


def main():
    path = sys.argv[1]
    data = open(path, 'rb').read()
    parts = re.split(b'(\x00\x00\x01)', data)
    out = bytearray(parts[0])
    for i in range(1, len(parts), 2):
        nal = parts[i + 1]
        body = nal.rstrip(b'\x00')
        tail = nal[len(body):]
        if body and body[0] & 0x1F == 7:
            body = rewrite_sps(body)
        out += parts[i] + body + tail
    open(path, 'wb').write(bytes(out))


main()
