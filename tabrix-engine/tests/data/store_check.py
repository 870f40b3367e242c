#!/usr/bin/env python3
"""Checks one dataset of a library folder with nothing but Python and the zstd program.

Usage: store_check.py LIBRARY_FOLDER TENANT DATASET [--rows ROWS.ndjson | --records RECORDS.jsonl |
                      --removal BEFORE.jsonl FIELD_ID KEYS.json | --dates FIELD_ID]

Checks that the pins name a current manifest that exists and is no tombstone; that every file
that manifest names exists with its recorded size, is a frame whose CRC-32 (zlib's, over the
compressed bytes) equals both the header's and the recorded checksum, and decompresses with
`zstd -d` to the length its header declares; and that every version between `current` and
`nextVersion` that the pins do not name is absent or a tombstone.

When the dataset has a schema.json (whose filters give the value types that keys are printed in),
every index the manifest names is also checked against the records: the chunks with the delta
files laid over them (the later file, and the later line, winning), live records only. The stored
postings (the binary index kind, record ids in the 64-bit portable Roaring layout, with the
manifest's index-delta files written after the index applied) must hold exactly the ids the
records give each key; labels are not compared. Everything is read here, with nothing of the
program under test: frames, the chunk table, Roaring containers, key texts.

With --rows (the rows of an import, one JSON object a line, in the order they were given), the
current version must hold exactly those rows: records 1 to N without gaps, in that order, each
with the row's values under the schema's field numbers (members named "__..." and nulls left
out), version 1 and field version 1 for every value; each chunk's count and id range must match
the records it holds; `recordCount` must be N and `nextRecordId` N + 1; and the postings are
checked against the keys the rows give rather than those the stored records give.

With --records (every record the current version should hold, deleted ones included, one JSON
record a line in ascending id), the chunks with the delta files laid over them must hold exactly
those records, member for member, and each chunk's count and id range must match what it holds;
the postings are checked against the live records of the file.

With --removal (every record of the version a snapshot removal started from, deleted ones
included, one JSON record a line in ascending id; the snapshot column's field number; a JSON list
of the snapshot keys removed), the current version must be that version with every live record
whose snapshot key (the cell text of the column's value in its type) is one of the keys turned into
its deleted version: `version` one higher, `deleted` true, everything else kept. The manifest's last
delta file must hold exactly those deleted versions (kind 2, each line's `operationId` the
manifest's `commitId`), its last history file their versions before (kind 3, `replacedBy` the
commit id), `recordCount` must count the live records left, and the commit id must be a word, "-"
and a hyphenated version-4 UUID. The postings are checked against the records left.

With --dates (the number of a date field, such as a snapshot column), the live records of the
current version are counted by that field's date key (the text of its value, a date-time with a
zone brought to UTC, "" for none) and printed as one line "dates " and a JSON object from key to
count, keys sorted; `recordCount` must equal the number of live records, and their ids must be
below `nextRecordId`.

Prints "ok", or one problem a line and exits 1. (Without --rows record counts are not recomputed.)
"""
import datetime
import decimal
import json
import math
import os
import re
import struct
import subprocess
import sys
import zlib

MAGIC = b"TBX1"
HEADER = 17
TOMBSTONE = "void-"
KIND_CHUNK, KIND_DELTA, KIND_HISTORY, KIND_INDEX_DELTA, KIND_INDEX_BINARY = 1, 2, 3, 5, 6
MODES = {"text": 0, "number": 1, "date": 2}
SEPARATOR = "\x1f"


class Bytes:
    """A little-endian cursor; running past the end raises."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("runs past the end")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]


def roaring32(cur):
    """One 32-bit bitmap in the portable layout: its values, ascending."""
    cookie = cur.u32()
    if cookie == 12346:
        size = cur.u32()
        runs = set()
    elif cookie & 0xFFFF == 12347:
        size = (cookie >> 16) + 1
        flags = cur.take((size + 7) // 8)
        runs = {i for i in range(size) if flags[i // 8] >> (i % 8) & 1}
    else:
        raise ValueError("bad roaring cookie %d" % cookie)
    header = [(cur.u16(), cur.u16() + 1) for _ in range(size)]
    if cookie == 12346 or size >= 4:
        cur.take(4 * size)  # offsets: the containers follow each other anyway
    values = []
    for i, (key, cardinality) in enumerate(header):
        high = key << 16
        if i in runs:
            for _ in range(cur.u16()):
                start, length = cur.u16(), cur.u16()
                values.extend(high | v for v in range(start, start + length + 1))
        elif cardinality <= 4096:
            values.extend(high | cur.u16() for _ in range(cardinality))
        else:
            words = cur.take(8192)
            values.extend(high | (w * 8 + b) for w, byte in enumerate(words) for b in range(8) if byte >> b & 1)
    return values


def roaring64(data):
    cur = Bytes(data)
    ids = set()
    for _ in range(cur.u64()):
        high = cur.u32() << 32
        ids.update(high | v for v in roaring32(cur))
    if cur.at != len(data):
        raise ValueError("%d bytes after the set" % (len(data) - cur.at))
    return ids


def index_postings(payload):
    """The binary index kind: {key: set of record ids}."""
    cur = Bytes(payload)
    cur.u32(), cur.u32()
    for _ in range(cur.u32()):
        cur.u32()
    postings = {}

    def text():
        return cur.take(cur.u32()).decode("utf-8")

    for _ in range(cur.u64()):
        key = text()
        text()
        postings[key] = roaring64(cur.take(cur.u64()))
    if cur.at != len(payload):
        raise ValueError("bytes after the last posting")
    return postings


def chunk_records(payload):
    cur = Bytes(payload)
    count = cur.u32()
    table = [(cur.u64(), cur.u32(), cur.u32()) for _ in range(count)]
    section = payload[4 + 16 * count:]
    return [json.loads(section[offset:offset + length].decode("utf-8")) for _, offset, length in table]


def json_lines(payload):
    return [json.loads(line) for line in payload.decode("utf-8").split("\n") if line.strip()]


def format_number(x):
    """A number as ECMAScript's Number-to-String prints it."""
    x = float(x)
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0:
        return "0"
    sign, digits, exponent = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, digits))
    k, n = len(digits), len(digits) + exponent
    if k <= n <= 21:
        out = digits + "0" * (n - k)
    elif 0 < n <= 21:
        out = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        out = "0." + "0" * -n + digits
    else:
        e = n - 1
        out = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return ("-" if x < 0 else "") + out


ZONED = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?(Z|([+-])(\d{2}):(\d{2}))$")


def utc_text(text):
    """A date-time with a zone suffix brought to UTC, or None for any other text."""
    m = ZONED.match(text)
    if not m:
        return None
    year, month, day, hour, minute = (int(g) for g in m.group(1, 2, 3, 4, 5))
    second = int(m.group(6) or 0)
    fraction = (m.group(7) or "").ljust(9, "0")
    if m.group(9):
        zone_hours, zone_minutes = int(m.group(10)), int(m.group(11))
        if zone_hours >= 24 or zone_minutes >= 60:
            return None
        offset = (1 if m.group(9) == "+" else -1) * datetime.timedelta(hours=zone_hours, minutes=zone_minutes)
    else:
        offset = datetime.timedelta(0)
    try:
        at = datetime.datetime(year, month, day, hour, minute, second) - offset
    except ValueError:
        return None
    millis = int(fraction[:3])
    return at.strftime("%Y-%m-%dT%H:%M:%S") + (".%03d" % millis if millis else "") + "Z"


WHITE = "".join(chr(c) for c in (0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
                                 0x205F, 0x3000, 0xFEFF) + tuple(range(0x2000, 0x200B)))


def cell_text(mode, value, present):
    if not present or value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return format_number(value)
    if isinstance(value, str):
        if mode == 0:
            return value.strip(WHITE)
        if mode == 1:
            return value
        normal = utc_text(value)
        return value if normal is None else normal
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def record_key(record, parts):
    fields = record.get("fields", {})
    return SEPARATOR.join(cell_text(mode, fields.get(str(f)), str(f) in fields) for f, mode in parts)


def filter_parts(filter_def):
    if len(filter_def.get("fields", [])) >= 2:
        return [(f["fieldId"], MODES[f["valueType"]]) for f in filter_def["fields"]]
    if filter_def.get("fields"):
        only = filter_def["fields"][0]
        return [(only["fieldId"], MODES[only["valueType"]])]
    return [(filter_def["fieldId"], MODES[filter_def["valueType"]])]


def apply_index_delta(postings, ref, entry):
    combination = len(ref.get("fieldIds", [])) >= 2
    if combination and entry.get("filterId") != ref["filterId"]:
        return
    if not combination and (entry.get("filterId") is not None or entry["fieldId"] != ref["fieldId"]):
        return
    old, new = entry.get("oldKey"), entry.get("newKey")
    if old is not None and old in postings:
        postings[old].discard(entry["recordId"])
        if not postings[old]:
            del postings[old]
    if new is not None:
        postings.setdefault(new, set()).add(entry["recordId"])


def read_schema(folder):
    """The schema document, or None when the dataset has none."""
    return read_json_file(os.path.join(folder, "schema.json"))


def stored_records(manifest, payloads):
    """Every record of a version, deleted ones included: chunks with the delta files laid over them."""
    records = {}
    for ref in manifest.get("chunks", []):
        for record in chunk_records(payloads[ref["path"]]):
            records[record["recordId"]] = record
    for ref in manifest.get("deltas", []):
        for line in json_lines(payloads[ref["path"]]):
            records[line["record"]["recordId"]] = line["record"]
    return [r for _, r in sorted(records.items())]


def live_records(manifest, payloads):
    """The live records of a version, by id."""
    return [r for r in stored_records(manifest, payloads) if not r.get("deleted", False)]


def check_postings(manifest, payloads, schema, live, problems):
    filters = {definition["filterId"]: definition for definition in schema.get("filters", [])}
    for ref in manifest.get("indexes", []):
        definition = filters.get(ref["filterId"])
        if definition is None:
            problems.append("%s: filter %d is not in the schema" % (ref["path"], ref["filterId"]))
            continue
        expected = {}
        parts = filter_parts(definition)
        for record in live:
            expected.setdefault(record_key(record, parts), set()).add(record["recordId"])
        try:
            stored = index_postings(payloads[ref["path"]])
        except (ValueError, UnicodeDecodeError, struct.error) as e:
            problems.append("%s does not read: %s" % (ref["path"], e))
            continue
        for delta in manifest.get("indexDeltas", []):
            if delta["seq"] > ref.get("builtThroughSeq", 0):
                for entry in json_lines(payloads[delta["path"]]):
                    apply_index_delta(stored, ref, entry)
        stored = {key: ids for key, ids in stored.items() if ids}
        for key in sorted(set(stored) | set(expected)):
            have, want = sorted(stored.get(key, ())), sorted(expected.get(key, ()))
            if have != want:
                problems.append("%s: key %r holds %s, the records give %s" % (ref["path"], key, have[:8], want[:8]))


def ndjson_rows(rows_path):
    """The rows of a file of one JSON object a line, in order."""
    with open(rows_path, "rb") as f:
        return [json.loads(line) for line in f.read().decode("utf-8").split("\n") if line.strip()]


def records_from_rows(rows_path, schema):
    """The records an import of the rows in `rows_path` makes, numbered from 1."""
    ids = {field["name"]: field["fieldId"] for field in schema.get("fields", [])}
    records = []
    for row in ndjson_rows(rows_path):
        fields = {}
        for name, value in row.items():
            if name.startswith("__") or value is None:
                continue
            fields[str(ids[name])] = value
        records.append({"recordId": len(records) + 1, "version": 1, "fields": fields,
                        "fieldVersions": {f: 1 for f in fields}})
    return records


def check_chunk_ranges(manifest, payloads, problems):
    for ref in manifest.get("chunks", []):
        ids = [r["recordId"] for r in chunk_records(payloads[ref["path"]])]
        if ref["count"] != len(ids) or not ids or ref["minRecordId"] != ids[0] or ref["maxRecordId"] != ids[-1]:
            problems.append("%s: count %d, ids %d to %d, the chunk holds %d records" %
                            (ref["path"], ref["count"], ref["minRecordId"], ref["maxRecordId"], len(ids)))


def check_rows(manifest, payloads, live, want, problems):
    n = len(want)
    if manifest.get("recordCount") != n or manifest.get("nextRecordId") != n + 1:
        problems.append("recordCount %s and nextRecordId %s for %d rows" %
                        (manifest.get("recordCount"), manifest.get("nextRecordId"), n))
    have_ids = [r["recordId"] for r in live]
    if have_ids != list(range(1, n + 1)):
        problems.append("record ids %s... are not 1 to %d without gaps" % (have_ids[:8], n))
    for have, expected in zip(live, want):
        shape = {"recordId": have["recordId"], "version": have.get("version"), "fields": have.get("fields", {}),
                 "fieldVersions": have.get("fieldVersions", {})}
        if shape != expected or "key" in have:
            problems.append("record %d is %s, the row gives %s" % (have["recordId"], have, expected))
            break
    check_chunk_ranges(manifest, payloads, problems)


def check_records(manifest, payloads, want, problems):
    have = stored_records(manifest, payloads)
    if [r["recordId"] for r in have] != [r["recordId"] for r in want]:
        problems.append("the version holds records %s..., expected %s..." %
                        ([r["recordId"] for r in have][:8], [r["recordId"] for r in want][:8]))
    for stored, expected in zip(have, want):
        if stored != expected:
            problems.append("record %d is %s, expected %s" % (stored["recordId"], stored, expected))
            break
    check_chunk_ranges(manifest, payloads, problems)


UUID4 = re.compile(r"^[a-z]+-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def check_removal(manifest, payloads, kinds, schema, before, field_id, keys, problems):
    """The records a removal of `keys` from `before` must leave; returns them."""
    types = {f["fieldId"]: f["type"].lower() for f in schema.get("fields", [])}
    mode = MODES[types[field_id]]
    keys = set(keys)
    want, removed, previous = [], [], []
    for record in before:
        fields = record.get("fields", {})
        key = cell_text(mode, fields.get(str(field_id)), str(field_id) in fields)
        if not record.get("deleted", False) and key in keys:
            gone = dict(record, version=record["version"] + 1, deleted=True)
            want.append(gone)
            removed.append(gone)
            previous.append(record)
        else:
            want.append(record)
    check_records(manifest, payloads, want, problems)
    commit = manifest.get("commitId", "")
    if not UUID4.match(commit):
        problems.append("commit id %r is not a word and a version-4 UUID" % commit)
    live = [r for r in want if not r.get("deleted", False)]
    if manifest.get("recordCount") != len(live):
        problems.append("recordCount %s, %d live records left" % (manifest.get("recordCount"), len(live)))
    if not removed:
        return live
    for key, kind, what in (("deltas", KIND_DELTA, "record"), ("history", KIND_HISTORY, "record")):
        refs = manifest.get(key, [])
        if not refs:
            problems.append("the manifest names no %s file" % key)
            continue
        ref = refs[-1]
        if kinds.get(ref["path"]) != kind:
            problems.append("%s is kind %s, not %d" % (ref["path"], kinds.get(ref["path"]), kind))
        lines = json_lines(payloads[ref["path"]])
        expected = removed if key == "deltas" else previous
        if [line.get(what) for line in lines] != expected:
            problems.append("%s holds %s, expected %s" % (ref["path"], lines[:2], expected[:2]))
        tag = "operationId" if key == "deltas" else "replacedBy"
        if any(line.get(tag) != commit for line in lines):
            problems.append("%s: a line's %s is not the commit id %s" % (ref["path"], tag, commit))
    return live


def dataset_folder(root, tenant, dataset):
    return os.path.join(root, "u%d" % tenant, "datasets", "permissions" if dataset == 0 else str(dataset))


def read_json_file(path):
    """The JSON document at `path`, or None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def manifest_reader(folder):
    return lambda version: read_json_file(os.path.join(folder, "manifests", "%020d.json" % version))


def main():
    root, tenant, dataset = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rows_path = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--rows" else None
    records_path = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--records" else None
    removal = sys.argv[5:8] if len(sys.argv) > 7 and sys.argv[4] == "--removal" else None
    dates_field = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--dates" else None
    dates_line = None
    folder = dataset_folder(root, tenant, dataset)
    problems = []
    manifest_at = manifest_reader(folder)
    pins = read_json_file(os.path.join(folder, "pins.json"))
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
        payloads = {}
        kinds = {}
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
            kinds[ref["path"]] = data[4]
            header_crc, length = struct.unpack("<IQ", data[5:HEADER])
            crc = zlib.crc32(data[HEADER:]) & 0xFFFFFFFF
            if crc != header_crc or crc != ref["checksum"]:
                problems.append("%s: crc %d, header %d, manifest %d" % (ref["path"], crc, header_crc, ref["checksum"]))
            out = subprocess.run(["zstd", "-d", "-c", "-q"], input=data[HEADER:], capture_output=True)
            if out.returncode != 0:
                problems.append("%s does not decompress" % ref["path"])
            elif len(out.stdout) != length:
                problems.append("%s decompresses to %d bytes, header says %d" % (ref["path"], len(out.stdout), length))
            else:
                payloads[ref["path"]] = out.stdout
        schema = read_schema(folder)
        if not problems and schema is not None:
            live = live_records(manifest, payloads)
            if rows_path is not None:
                # The oracle is the input: the postings must be what the rows, not the records, give.
                want = records_from_rows(rows_path, schema)
                check_rows(manifest, payloads, live, want, problems)
                live = want
            elif records_path is not None:
                with open(records_path, "rb") as f:
                    want = json_lines(f.read())
                check_records(manifest, payloads, want, problems)
                live = [r for r in want if not r.get("deleted", False)]
            elif removal is not None:
                with open(removal[0], "rb") as f:
                    before = json_lines(f.read())
                with open(removal[2], "rb") as f:
                    keys = json.loads(f.read().decode("utf-8"))
                live = check_removal(manifest, payloads, kinds, schema, before, int(removal[1]), keys, problems)
            check_postings(manifest, payloads, schema, live, problems)
            if dates_field is not None:
                counts = {}
                for record in live:
                    fields = record.get("fields", {})
                    key = cell_text(MODES["date"], fields.get(dates_field), dates_field in fields)
                    counts[key] = counts.get(key, 0) + 1
                dates_line = "dates " + json.dumps(counts, sort_keys=True, ensure_ascii=False)
                if manifest.get("recordCount") != len(live):
                    problems.append("recordCount %s, %d live records" % (manifest.get("recordCount"), len(live)))
                beyond = [r["recordId"] for r in live if r["recordId"] >= manifest.get("nextRecordId", 1)]
                if beyond:
                    problems.append("records %s at or past nextRecordId" % beyond[:8])
        elif (rows_path is not None or records_path is not None or removal is not None) and schema is None:
            problems.append("rows given but the dataset has no schema.json")

    for version in range(current + 1, next_version):
        if version in named:
            continue
        other = manifest_at(version)
        if other is not None and not other["commitId"].startswith(TOMBSTONE):
            problems.append("version %d between current and nextVersion is no tombstone" % version)

    if problems:
        print("\n".join(problems))
        sys.exit(1)
    if dates_line is not None:
        print(dates_line)
    print("ok")


if __name__ == "__main__":
    main()
