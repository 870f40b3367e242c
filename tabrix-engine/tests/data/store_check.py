#!/usr/bin/env python3
"""Checks one dataset of a library folder with nothing but Python and the zstd program.

Usage: store_check.py LIBRARY_FOLDER TENANT DATASET

Checks that the pins name a current manifest that exists and is no tombstone; that every file
that manifest names exists with its recorded size, is a frame whose CRC-32 (zlib's, over the
compressed bytes) equals both the header's and the recorded checksum, and decompresses with
`zstd -d` to the length its header declares; and that every version between `current` and
`nextVersion` that the pins do not name is absent or a tombstone. Prints "ok", or one problem a
line and exits 1. (Recomputing record counts and postings from the chunks is not done here.)
"""
import json
import os
import struct
import subprocess
import sys
import zlib

MAGIC = b"TBX1"
HEADER = 17
TOMBSTONE = "void-"


def main():
    root, tenant, dataset = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    folder = os.path.join(root, "u%d" % tenant, "datasets", "permissions" if dataset == 0 else str(dataset))
    problems = []

    def manifest_at(version):
        path = os.path.join(folder, "manifests", "%020d.json" % version)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))

    with open(os.path.join(folder, "pins.json"), "rb") as f:
        pins = json.loads(f.read().decode("utf-8"))
    current = pins["current"]
    next_version = pins.get("nextVersion", 2)
    named = {current}
    if pins.get("latest") is not None:
        named.add(pins["latest"])
    named.update(pins.get("shares", {}).values())
    named.update(pins.get("runs", {}).values())
    for kept in pins.get("saved", {}).values():
        named.update(kept)

    manifest = manifest_at(current)
    if manifest is None:
        problems.append("current manifest %d is missing" % current)
    elif manifest["commitId"].startswith(TOMBSTONE):
        problems.append("current manifest %d is a tombstone" % current)
    elif manifest["version"] != current:
        problems.append("current manifest %d says version %d" % (current, manifest["version"]))
    else:
        files = []
        for key in ("chunks", "deltas", "history", "indexDeltas", "indexes"):
            files.extend(manifest.get(key, []))
        for ref in files:
            path = os.path.join(folder, ref["path"])
            if not os.path.exists(path):
                problems.append("%s is missing" % ref["path"])
                continue
            with open(path, "rb") as f:
                data = f.read()
            if len(data) != ref["bytes"]:
                problems.append("%s has %d bytes, the manifest says %d" % (ref["path"], len(data), ref["bytes"]))
            if len(data) <= HEADER or data[:4] != MAGIC:
                problems.append("%s is not a frame" % ref["path"])
                continue
            header_crc, length = struct.unpack("<IQ", data[5:HEADER])
            crc = zlib.crc32(data[HEADER:]) & 0xFFFFFFFF
            if crc != header_crc or crc != ref["checksum"]:
                problems.append("%s: crc %d, header %d, manifest %d" % (ref["path"], crc, header_crc, ref["checksum"]))
            out = subprocess.run(["zstd", "-d", "-c", "-q"], input=data[HEADER:], capture_output=True)
            if out.returncode != 0:
                problems.append("%s does not decompress" % ref["path"])
            elif len(out.stdout) != length:
                problems.append("%s decompresses to %d bytes, header says %d" % (ref["path"], len(out.stdout), length))

    for version in range(current + 1, next_version):
        if version in named:
            continue
        other = manifest_at(version)
        if other is not None and not other["commitId"].startswith(TOMBSTONE):
            problems.append("version %d between current and nextVersion is no tombstone" % version)

    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
