#!/usr/bin/env python3
"""Writes one dataset generation as the store keeps it, from nothing but the stored formats, so that
the engine's readers can be checked against an encoder that shares no code with ours.

    gen_encoder.py FOLDER SEED [SEED ...]

For each seed, FOLDER/SEED receives:
  files/<path>    every chunk and delta frame, at the path its manifest entry names
  manifest.json   the generation's manifest document
  answer.json     the generation as a reader must see it: a JSON array of every record (deleted
                  ones included) in ascending id, each the last state the deltas give it, or its
                  chunk's state when no delta names it
  overlay.json    a JSON array of the ids that the delta files name, ascending

Frames are "TBX1", the kind byte, the CRC-32 of the compressed bytes and the payload length (both
little-endian), then the payload compressed by the zstd program at level 3. The same seed always
writes the same generation.
"""

import json
import os
import random
import struct
import subprocess
import sys
import zlib

CHUNK_KIND = 1
DELTA_KIND = 2
FIELD_IDS = [1, 2, 3, 4, 12, 100, 4294967295]


def write_frames(pending, files, rng):
    """Compresses every (path, kind, payload, ref) with the zstd program and stores the frames;
    fills each ref's checksum and bytes. Most payloads go through files in one run, whose sizes the
    program then writes into the frame headers; a few go through a pipe, whose frames say nothing
    of their size: readers take both."""
    batch = []
    for path, kind, payload, ref in pending:
        full = os.path.join(files, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if rng.random() < 0.15:
            body = subprocess.run(["zstd", "-3", "-q", "-c"], input=payload, stdout=subprocess.PIPE,
                                  check=True).stdout
            store_frame(full, kind, payload, body, ref)
        else:
            with open(full + ".raw", "wb") as f:
                f.write(payload)
            batch.append((full, kind, payload, ref))
    if batch:
        subprocess.run(["zstd", "-3", "-q", "-f", "--rm"] + [full + ".raw" for full, _, _, _ in batch], check=True)
        for full, kind, payload, ref in batch:
            with open(full + ".raw.zst", "rb") as f:
                body = f.read()
            os.remove(full + ".raw.zst")
            store_frame(full, kind, payload, body, ref)


def store_frame(full, kind, payload, body, ref):
    crc = zlib.crc32(body) & 0xFFFFFFFF
    data = b"TBX1" + bytes([kind]) + struct.pack("<IQ", crc, len(payload)) + body
    with open(full, "wb") as f:
        f.write(data)
    ref["checksum"] = crc
    ref["bytes"] = len(data)


def dumps(value, ascii_only):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=ascii_only, allow_nan=False)


def record_json(rec, ascii_only=True):
    # The stored form: members in this order, field maps in ascending field number, "deleted" only
    # when true, "key" only when present.
    fields = ",".join('"%d":%s' % (k, dumps(v, ascii_only)) for k, v in sorted(rec["fields"].items()))
    versions = ",".join('"%d":%d' % (k, v) for k, v in sorted(rec["fieldVersions"].items()))
    text = '{"recordId":%d,"version":%d,"fields":{%s},"fieldVersions":{%s}' % (
        rec["recordId"], rec["version"], fields, versions)
    if rec["deleted"]:
        text += ',"deleted":true'
    if rec["key"] is not None:
        text += ',"key":' + dumps(rec["key"], ascii_only)
    return text + "}"


TEXTS = ["", "North", "Ventes par r\u00e9gion", "\u58f2\u4e0a", "line\nbreak", 'quote " and \\ slash',
         "tab\tend", "\u0001control", "emoji \U0001F600", "2024-03-01T10:00:00Z"]


def cell(rng, depth=0):
    kind = rng.randrange(9 if depth < 2 else 7)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, 42, 2**53 + 1, 2**63 - 1, 2**64 - 1])
    if kind == 3:
        return rng.choice([-1, -42, -(2**63)])
    if kind == 4:
        return rng.choice([0.5, -2.25, 1e16, 1.0, 3.14159, -0.0, 5e-324, 1.7976931348623157e308])
    if kind in (5, 6):
        return rng.choice(TEXTS)
    if kind == 7:
        return [cell(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["a", "b", "z", "\u00e9"]) + str(i): cell(rng, depth + 1) for i in range(rng.randrange(4))}


def new_record(rng, rid, version):
    fields = {}
    versions = {}
    for f in rng.sample(FIELD_IDS, rng.randrange(len(FIELD_IDS) + 1)):
        if rng.random() < 0.85:
            fields[f] = cell(rng)
        versions[f] = rng.randint(1, version)  # a field without a value was removed
    return {"recordId": rid, "version": version, "fields": fields, "fieldVersions": versions,
            "deleted": rng.random() < 0.06, "key": ("k" + str(rid)) if rng.random() < 0.3 else None}


def changed(rng, base, rid):
    rec = new_record(rng, rid, (base["version"] + 1) if base else 1)
    if base is not None and rng.random() < 0.25:
        rec = dict(base, version=base["version"] + 1, deleted=True)
    return rec


def main():
    for seed in sys.argv[2:]:
        out = os.path.join(sys.argv[1], seed)
        os.makedirs(out, exist_ok=True)
        write_generation(int(seed), out)


def write_generation(seed, out):
    rng = random.Random(seed)
    generation = rng.randint(1, 40)
    files = os.path.join(out, "files")
    pending = []
    os.makedirs(files, exist_ok=True)

    # Ids ascend with gaps of every size; some generations start at id 0, which readers never
    # return from a scan or a walk but do find by id.
    shape = seed % 6
    count = [0, 1, 40, 700, 2500, 9000][shape]
    rid = 0 if seed % 5 == 0 else rng.randint(1, 30)
    ids = []
    for _ in range(count):
        ids.append(rid)
        rid += rng.choice([1, 1, 1, 1, 2, 3, 9, 40, 1000])
    base = [new_record(rng, i, rng.randint(1, 4)) for i in ids]

    chunks = []
    merged = {}
    # Chunk sizes vary within one generation; a few dozen frames at most keep the zstd runs short.
    cap = min(max(rng.choice([1, 5, 64, 300, 8192]), -(-count // 40)), 8192)
    at = 0
    while at < len(base):
        take = rng.randint(max(1, cap // 3), cap)
        part = base[at:at + take]
        at += take
        entries = b""
        section = b""
        for rec in part:
            text = record_json(rec, rng.random() < 0.5).encode("utf-8")
            entries += struct.pack("<QII", rec["recordId"], len(section), len(text))
            section += text + b"\n"
            merged[rec["recordId"]] = rec
        payload = struct.pack("<I", len(part)) + entries + section
        path = "gen%d/chunks/%d.bin" % (generation, len(chunks))
        ref = {"path": path, "checksum": 0, "count": len(part), "bytes": 0,
               "minRecordId": part[0]["recordId"], "maxRecordId": part[-1]["recordId"]}
        chunks.append(ref)
        pending.append((path, CHUNK_KIND, payload, ref))

    # Delta records land on chunk records, in gaps inside a chunk's range, between two chunks'
    # ranges, before the first and after the last; later files and later lines win.
    top = (ids[-1] if ids else 0)
    def delta_id():
        pick = rng.random()
        if ids and pick < 0.45:
            return rng.choice(ids)
        if pick < 0.8:
            return rng.randint(0 if seed % 5 == 0 else 1, top + 2)
        return top + rng.randint(1, 500)

    deltas = []
    overlay = {}
    seq = rng.randint(1, 20)
    # Without chunks: an empty generation, or one read from its deltas alone.
    files_count = (seed // 6) % 3 if shape == 0 else rng.choice([0, 1, 2, 3, 5])
    for n in range(files_count):
        lines = []
        for _ in range(rng.randint(1, 60)):
            rid = delta_id()
            rec = changed(rng, overlay.get(rid, merged.get(rid)), rid)
            overlay[rid] = rec
            lines.append('{"operationId":%s,"record":%s}' % (dumps("op-%d-%d" % (n, len(lines)), True),
                                                              record_json(rec, rng.random() < 0.5)))
        payload = "".join(line + "\n" for line in lines).encode("utf-8")
        path = "gen%d/deltas/%012d-%s.bin" % (generation, seq, "d%d" % n)
        ref = {"path": path, "seq": seq, "checksum": 0, "count": len(lines), "bytes": 0}
        deltas.append(ref)
        pending.append((path, DELTA_KIND, payload, ref))
        seq += rng.randint(1, 3)
    merged.update(overlay)
    write_frames(pending, files, rng)

    answer = [merged[k] for k in sorted(merged)]
    manifest = {
        "version": rng.randint(1, 1000), "generation": generation, "chunks": chunks, "deltas": deltas,
        "history": [], "indexes": [], "indexDeltas": [],
        "recordCount": sum(1 for r in answer if not r["deleted"]),
        "nextRecordId": (answer[-1]["recordId"] + 1) if answer else 1, "nextSeq": seq,
        "commitId": "c-%d" % seed, "createdAt": "2024-03-05T14:07:09Z",
    }
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write(json.dumps(manifest, separators=(",", ":")))
    with open(os.path.join(out, "answer.json"), "w", encoding="utf-8") as f:
        f.write("[" + ",".join(record_json(r) for r in answer) + "]")
    with open(os.path.join(out, "overlay.json"), "w") as f:
        f.write(json.dumps(sorted(overlay)))


if __name__ == "__main__":
    main()
