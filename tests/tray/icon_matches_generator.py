#!/usr/bin/python3
"""Regenerates the icon and compares it with the committed one: every chunk byte for byte,
except the compressed image data, which is compared after decompression (another zlib build
may compress the same pixels differently)."""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def chunks(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, out = 8, []
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        out.append((png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return out


def normalised(png):
    parts, idat = [], b""
    for kind, data in chunks(png):
        if kind == b"IDAT":
            idat += data
        else:
            parts.append((kind, data))
    return parts, zlib.decompress(idat)


def main(script, committed):
    with tempfile.TemporaryDirectory() as tmp:
        fresh = os.path.join(tmp, "icon.png")
        subprocess.run(["/usr/bin/python3", script, fresh], check=True)
        with open(fresh, "rb") as f:
            a = normalised(f.read())
    with open(committed, "rb") as f:
        b = normalised(f.read())
    if a[0] != b[0]:
        print("chunks differ:", [k for k, _ in a[0]], [k for k, _ in b[0]])
        return 1
    if a[1] != b[1]:
        print("pixels differ: run tools/icon/make_icon.py to refresh the committed icon")
        return 1
    print("the committed icon matches the generator")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
