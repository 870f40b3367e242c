#!/usr/bin/env python3
"""Writes PNG files and the pixels they hold, as the oracle of the shell's PNG reader.

Usage: png_cases.py FOLDER

For each good case NAME it writes NAME.png and NAME.rgba (the pixels as 8-bit RGBA, rows from the
top, RGB given alpha 255) and a line "good NAME WIDTH HEIGHT" to FOLDER/cases.txt; for each file
the reader must refuse, BAD.png and a line "bad BAD 0 0". Each row of a good image uses the filter types 0-4 in turn,
and the compressed data is spread over several IDAT chunks. Every CRC is right except where the
case is about a wrong one. Uses only the standard library (zlib, struct, random).
"""

import random
import struct
import sys
import zlib
from pathlib import Path

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth=8, colour=6, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows, bpp):
    """The rows as stored: row y with filter y % 5, each behind its filter byte."""
    out = bytearray()
    previous = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        kind = y % 5
        out.append(kind)
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            predictor = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            out.append((x - predictor) % 256)
        previous = row
    return bytes(out)


def image(width, height, channels, rng, extra=b""):
    rows = [bytes(rng.randrange(256) for _ in range(width * channels)) for _ in range(height)]
    data = zlib.compress(filtered(rows, channels), 9)
    parts = [data[i:i + 37] for i in range(0, len(data), 37)]
    png = SIGNATURE + ihdr(width, height, colour=6 if channels == 4 else 2) + extra
    png += b"".join(chunk(b"IDAT", p) for p in parts) + chunk(b"IEND", b"")
    rgba = bytearray()
    for row in rows:
        for i in range(0, len(row), channels):
            rgba += row[i:i + channels] + (b"" if channels == 4 else b"\xff")
    return png, bytes(rgba)


def main():
    folder = Path(sys.argv[1])
    rng = random.Random(68)
    lines = []
    good = {
        "rgba-32": (32, 32, 4, b""),
        "rgb-32": (32, 32, 3, b""),
        "rgba-1x1": (1, 1, 4, b""),
        "rgb-7x11": (7, 11, 3, b""),
        "rgba-13x6-text": (13, 6, 4, chunk(b"tEXt", b"Comment\x00drawn for the tests")),
    }
    for name, (width, height, channels, extra) in good.items():
        png, rgba = image(width, height, channels, rng, extra)
        (folder / f"{name}.png").write_bytes(png)
        (folder / f"{name}.rgba").write_bytes(rgba)
        lines.append(f"good {name} {width} {height}")

    base, _ = image(8, 8, 4, rng)
    header_end = len(SIGNATURE) + 25
    body = base[header_end:]
    idat_data = zlib.compress(filtered([bytes(32)] * 8, 4))

    def with_header(header, rest=body):
        return SIGNATURE + header + rest

    bad = {
        "bad-signature": b"\x89PNG\r\n\x1a\r" + base[len(SIGNATURE):],
        "bad-crc": base[:header_end - 1] + bytes([base[header_end - 1] ^ 1]) + body,
        "bad-idat-crc": base[:-13] + bytes([base[-13] ^ 0x80]) + base[-12:],
        "truncated-idat": with_header(ihdr(8, 8), chunk(b"IDAT", idat_data[:len(idat_data) // 2]) +
                                      chunk(b"IEND", b"")),
        "truncated-file": base[:len(base) - 20],
        "interlaced": with_header(ihdr(8, 8, interlace=1)),
        "sixteen-bit": with_header(ihdr(8, 8, depth=16), chunk(b"IDAT", zlib.compress(bytes(8 * 65))) +
                                   chunk(b"IEND", b"")),
        "palette": with_header(ihdr(8, 8, colour=3), chunk(b"PLTE", bytes(3)) +
                               chunk(b"IDAT", zlib.compress(bytes(8 * 9))) + chunk(b"IEND", b"")),
        "grey": with_header(ihdr(8, 8, colour=0)),
        "zero-width": with_header(ihdr(0, 8)),
        "huge-sides": with_header(ihdr(0xFFFFFFFF, 0xFFFFFFFF)),
        "overflowing-sides": with_header(ihdr(0x7FFFFFFF, 0x7FFFFFFF)),
        "past-bound": with_header(ihdr(2049, 1), chunk(b"IDAT", zlib.compress(bytes(1 + 2049 * 4))) +
                                  chunk(b"IEND", b"")),
        "too-much-data": with_header(ihdr(8, 8), chunk(b"IDAT", zlib.compress(bytes(9 * 33))) +
                                     chunk(b"IEND", b"")),
        "filter-five": with_header(ihdr(8, 8), chunk(b"IDAT", zlib.compress(b"\x05" + bytes(32) +
                                                                              bytes(7 * 33))) +
                                   chunk(b"IEND", b"")),
        "no-iend": base[:-12],
        "after-iend": base + b"\x00",
        "data-after-stream": with_header(ihdr(8, 8), chunk(b"IDAT", idat_data + b"\x00") + chunk(b"IEND", b"")),
        "split-idat-run": with_header(ihdr(8, 8), chunk(b"IDAT", idat_data[:10]) + chunk(b"tEXt", b"a\x00b") +
                                      chunk(b"IDAT", idat_data[10:]) + chunk(b"IEND", b"")),
        "chunk-past-end": with_header(ihdr(8, 8), struct.pack(">I", 0x7FFFFFF0) + b"IDAT" + idat_data),
        "unknown-critical": with_header(ihdr(8, 8), chunk(b"ABCD", b"") + body),
        "empty": b"",
    }
    for name, data in bad.items():
        (folder / f"{name}.png").write_bytes(data)
        lines.append(f"bad {name} 0 0")
    (folder / "cases.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
