#!/usr/bin/env python3
"""Checks one stored upload of a library folder against the rows it was given.

Usage: upload_check.py LIBRARY_FOLDER TENANT DATASET IMPORT_ID ROWS.ndjson

The rows are one JSON object a line, in the order given. Expected, worked out here from the rows
alone: a state.json with "importId" the given id, "complete" true, "rows" the number of rows, and
"columns" the member names in order of first appearance (names beginning "__" and null values left
out) with the kinds each held; chunks "appends/{id}/000000.bin", ... of 8192 records each, every
one a frame with a good CRC-32 that `zstd -d` decompresses, holding records numbered from 1 whose
fields map the column's place to the value. Prints "ok", or one problem a line and exits 1.
"""
import json
import os
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_check import HEADER, MAGIC, chunk_records, ndjson_rows  # noqa: E402

PER_CHUNK = 8192
PLAIN = re.compile(r"\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?)?")
ZONE = re.compile(r"(Z|[+-](\d{2}):(\d{2}))")


def kind(value):
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        return None
    if not isinstance(value, str):
        return "numbers"
    if PLAIN.fullmatch(value):
        return "dates"
    for size in (1, 6):
        plain, zone = value[:-size], value[-size:]
        if len(plain) >= 16 and PLAIN.fullmatch(plain):
            m = ZONE.fullmatch(zone)
            if m and (zone == "Z" or (int(m.group(2)) < 24 and int(m.group(3)) < 60)):
                return "zonedDates"
    return "texts"


def expected(rows_path):
    columns, places, records = [], {}, []
    for row in ndjson_rows(rows_path):
        fields = {}
        for name, value in row.items():
            if (len(name) >= 2 and name.startswith("__")) or value is None:
                continue
            if name not in places:
                places[name] = len(columns)
                columns.append({"name": name, "numbers": False, "dates": False, "zonedDates": False, "texts": False})
            columns[places[name]][kind(value)] = True
            fields[str(places[name])] = value
        records.append({"recordId": len(records) + 1, "fields": fields})
    return columns, records


def main():
    root, tenant, dataset, import_id, rows_path = sys.argv[1:6]
    folder = os.path.join(root, "u%s" % tenant, "datasets", dataset)
    problems = []
    with open(os.path.join(folder, "appends", import_id, "state.json"), "rb") as f:
        state = json.loads(f.read())
    columns, want = expected(rows_path)
    if state.get("importId") != import_id:
        problems.append("state names import %r" % state.get("importId"))
    if state.get("complete") is not True or state.get("rows") != len(want):
        problems.append("state says complete %s and %s rows for %d rows" % (state.get("complete"), state.get("rows"),
                                                                            len(want)))
    if state.get("columns") != columns:
        problems.append("columns %s, the rows give %s" % (state.get("columns"), columns))
    have = []
    for k, ref in enumerate(state.get("chunks", [])):
        name = "appends/%s/%06d.bin" % (import_id, k)
        if ref["path"] != name:
            problems.append("chunk %d is %s, not %s" % (k, ref["path"], name))
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        header_crc, length = struct.unpack("<IQ", data[5:HEADER])
        crc = zlib.crc32(data[HEADER:]) & 0xFFFFFFFF
        if data[:4] != MAGIC or len(data) != ref["bytes"] or crc != header_crc or crc != ref["checksum"]:
            problems.append("%s: not the frame its reference describes" % name)
            continue
        out = subprocess.run(["zstd", "-d", "-c", "-q"], input=data[HEADER:], capture_output=True)
        if out.returncode != 0 or len(out.stdout) != length:
            problems.append("%s does not decompress to its length" % name)
            continue
        records = chunk_records(out.stdout)
        ids = [r["recordId"] for r in records]
        if len(ids) != ref["count"] or ids[0] != ref["minRecordId"] or ids[-1] != ref["maxRecordId"]:
            problems.append("%s: reference %s, records %d to %d" % (name, ref, ids[0], ids[-1]))
        if k + 1 < len(state["chunks"]) and len(ids) != PER_CHUNK:
            problems.append("%s holds %d records, not %d" % (name, len(ids), PER_CHUNK))
        have.extend(records)
    for h, w in zip(have, want):
        shape = {"recordId": h["recordId"], "fields": h.get("fields", {})}
        if shape != w or h.get("version", 0) != 0 or h.get("deleted", False) or "key" in h:
            problems.append("record %d is %s, the row gives %s" % (h["recordId"], h, w))
            break
    if len(have) != len(want):
        problems.append("%d records stored for %d rows" % (len(have), len(want)))
    print("\n".join(problems) if problems else "ok")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
