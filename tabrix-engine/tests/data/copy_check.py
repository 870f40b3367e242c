#!/usr/bin/env python3
"""Checks that a copy of a dataset holds exactly the rows of one version of its source, with nothing
but Python and the zstd program.

Usage: copy_check.py LIBRARY_FOLDER TENANT SOURCE COPY VERSION

A version of dataset SOURCE is read from its manifest (which must exist and be no tombstone): the
live records of its chunks with its delta files laid over them, in ascending id, each frame's CRC-32
checked against its manifest entry. Copied, those records become what an import of their rows makes:
numbered from 1 without gaps, version 1, every value that is not null kept under its field number
with field version 1, the key kept. The current version of dataset COPY (its pins must name a
manifest that is no tombstone) must hold exactly the copied records of VERSION, record for record,
deleted ones none: a copy that took rows from a later version, or from several, does not. Prints
"ok", or one problem a line and exits 1.
"""
import json
import os
import struct
import subprocess
import sys
import zlib

from store_check import HEADER, TOMBSTONE, dataset_folder, json_lines, manifest_reader, read_json_file


def payload(folder, ref):
    """A frame's payload, checked against its manifest entry."""
    with open(os.path.join(folder, ref["path"]), "rb") as f:
        data = f.read()
    if zlib.crc32(data[HEADER:]) & 0xFFFFFFFF != ref["checksum"]:
        raise ValueError("%s does not have the checksum its manifest gives" % ref["path"])
    length = struct.unpack("<IQ", data[5:HEADER])[1]
    out = subprocess.run(["zstd", "-d", "-c", "-q"], input=data[HEADER:], capture_output=True, check=True)
    if len(out.stdout) != length:
        raise ValueError("%s decompresses to the wrong length" % ref["path"])
    return out.stdout


def chunk_records(folder, ref):
    """A chunk's records: its table of (record id, offset, length) entries, then the JSON section
    they point into; all of them decoded in one go."""
    data = payload(folder, ref)
    count = struct.unpack_from("<I", data)[0]
    section = data[4 + 16 * count:]
    texts = [section[at:at + n] for _, at, n in struct.iter_unpack("<QII", data[4:4 + 16 * count])]
    return json.loads(b"[" + b",".join(texts) + b"]")


def stored_live(folder, manifest):
    """The live records of a version, ascending by id."""
    records = {}
    for ref in manifest.get("chunks", []):
        for record in chunk_records(folder, ref):
            records[record["recordId"]] = record
    for ref in manifest.get("deltas", []):
        for line in json_lines(payload(folder, ref)):
            records[line["record"]["recordId"]] = line["record"]
    return [r for _, r in sorted(records.items()) if not r.get("deleted", False)]


def as_copied(records):
    out = []
    for source in records:
        fields = {f: v for f, v in source.get("fields", {}).items() if v is not None}
        record = {"recordId": len(out) + 1, "version": 1, "fields": fields, "fieldVersions": {f: 1 for f in fields}}
        if source.get("key") is not None:
            record["key"] = source["key"]
        out.append(record)
    return out


def version_of(folder, version, what):
    manifest = manifest_reader(folder)(version)
    if manifest is None or manifest["commitId"].startswith(TOMBSTONE):
        raise ValueError("version %d of the %s is not stored" % (version, what))
    return manifest


def main():
    root, tenant, source, copy, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5])
    source_folder = dataset_folder(root, tenant, source)
    copy_folder = dataset_folder(root, tenant, copy)
    problems = []
    try:
        pins = read_json_file(os.path.join(copy_folder, "pins.json"))
        have = stored_live(copy_folder, version_of(copy_folder, pins["current"], "copy"))
        want = as_copied(stored_live(source_folder, version_of(source_folder, version, "source")))
        if have != want:
            first = next((i for i, (a, b) in enumerate(zip(have, want)) if a != b), min(len(have), len(want)))
            problems.append("the copy holds %d records, version %d gives %d; the first to differ is number %d" %
                            (len(have), version, len(want), first + 1))
    except (ValueError, OSError, subprocess.CalledProcessError) as e:
        problems.append(str(e))
    for problem in problems:
        print(problem)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
