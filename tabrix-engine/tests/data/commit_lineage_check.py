#!/usr/bin/env python3
"""Checks acknowledged commit receipts against the published lineage of one dataset, with nothing
but Python and the zstd program.

Usage: commit_lineage_check.py [--exact] [--refused REFUSED_FILE]... [--read READ_FILE]...
                               LIBRARY_FOLDER TENANT DATASET ACKS_FILE...

Each line of an ACKS_FILE is "operationId<TAB>recordId<TAB>manifestVersion<TAB>commitId" of a
receipt a client received as applied. The lineage is every generation's commits: the delta lines
of the last published manifest of each generation (published: at or below `current` and no
tombstone), whose generations must not go down as versions go up. Checks that every acknowledged
operation id appears exactly once in the lineage, that its line sits in the delta file of the
receipt's commit, that no operation id appears twice, that the current manifest's `recordCount`
equals its live records (chunks with its delta files laid over them), and that every receipt's
version is a published one: at or below `current`, and its manifest carries the receipt's commit
id. With --exact, also that every operation of the lineage was acknowledged (nothing was applied
that no client was told of). Each line of a REFUSED_FILE starts with the operation id of a change a
client was told was refused (a tab ends the id); none may appear in the lineage. Each line of a
READ_FILE is "operationId<TAB>generation": the generation in which the client read the record that
the operation addresses; an operation of the lineage must sit in that generation's commits, since
a record id names another record in any other. Prints "ok", or one problem a line and exits 1.
"""
import json
import os
import struct
import subprocess
import sys

from store_check import TOMBSTONE, chunk_records, dataset_folder, manifest_reader, read_json_file

HEADER = 17


def frame_payload(path):
    with open(path, "rb") as f:
        data = f.read()
    length = struct.unpack("<IQ", data[5:HEADER])[1]
    out = subprocess.run(["zstd", "-d", "-c", "-q"], input=data[HEADER:], capture_output=True, check=True)
    assert len(out.stdout) == length, path
    return out.stdout


def last_of_each_generation(manifest_at, current, problems):
    """The last published manifest of every generation, by generation."""
    last = {}
    newest = 0
    for version in range(1, current + 1):
        manifest = manifest_at(version)
        if manifest is None or manifest["commitId"].startswith(TOMBSTONE):
            continue
        generation = manifest["generation"]
        if generation < newest:
            problems.append("version %d of generation %d follows generation %d" % (version, generation, newest))
        newest = max(newest, generation)
        last[generation] = manifest
    return last


def main():
    args = sys.argv[1:]
    exact = False
    refused_files = []
    read_files = []
    while args and args[0].startswith("--"):
        if args[0] == "--exact":
            exact = True
            args = args[1:]
        elif args[0] == "--refused":
            refused_files.append(args[1])
            args = args[2:]
        elif args[0] == "--read":
            read_files.append(args[1])
            args = args[2:]
        else:
            sys.exit("unknown option " + args[0])
    root, tenant, dataset = args[0], int(args[1]), int(args[2])
    folder = dataset_folder(root, tenant, dataset)
    problems = []
    manifest_at = manifest_reader(folder)
    current = read_json_file(os.path.join(folder, "pins.json"))["current"]
    manifest = manifest_at(current)

    seen = {}  # operation id -> commit id of the delta file that holds it
    seen_in = {}  # operation id -> generation whose commits hold it
    for generation, last in sorted(last_of_each_generation(manifest_at, current, problems).items()):
        for ref in last.get("deltas", []):
            commit = os.path.basename(ref["path"])[len("000000000000-"):-len(".bin")]
            for line in frame_payload(os.path.join(folder, ref["path"])).decode("utf-8").split("\n"):
                if not line.strip():
                    continue
                op = json.loads(line)["operationId"]
                if op in seen:
                    problems.append("operation %s appears twice in the lineage" % op)
                seen[op] = commit
                seen_in[op] = generation

    records = {}
    for ref in manifest.get("chunks", []):
        for record in chunk_records(frame_payload(os.path.join(folder, ref["path"]))):
            records[record["recordId"]] = record
    for ref in manifest.get("deltas", []):
        for line in frame_payload(os.path.join(folder, ref["path"])).decode("utf-8").split("\n"):
            if line.strip():
                record = json.loads(line)["record"]
                records[record["recordId"]] = record
    live = sum(1 for r in records.values() if not r.get("deleted", False))
    if manifest.get("recordCount") != live:
        problems.append("recordCount %s, live records %d" % (manifest.get("recordCount"), live))

    acked = set()
    for acks in args[3:]:
        with open(acks, "r", encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                op, record, version, commit = line.rstrip("\n").split("\t")
                acked.add(op)
                if op not in seen:
                    problems.append("acknowledged operation %s is not in the lineage" % op)
                elif seen[op] != commit:
                    problems.append("operation %s is in commit %s, its receipt says %s" % (op, seen[op], commit))
                version = int(version)
                published = manifest_at(version) if version <= current else None
                if published is None or published["commitId"] != commit:
                    problems.append("receipt of %s names version %d, which its commit never published" % (op, version))
    if not acked:
        problems.append("no acknowledged operations")
    if exact:
        for op in sorted(set(seen) - acked):
            problems.append("operation %s is in the lineage but was never acknowledged" % op)
    for refused in refused_files:
        with open(refused, "r", encoding="utf-8") as f:
            for line in f:
                op = line.rstrip("\n").split("\t")[0]
                if op and op in seen:
                    problems.append("refused operation %s is in the lineage" % op)
    for reads in read_files:
        with open(reads, "r", encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                op, generation = line.rstrip("\n").split("\t")
                if op in seen_in and seen_in[op] != int(generation):
                    problems.append("operation %s read generation %s but was applied in generation %d"
                                    % (op, generation, seen_in[op]))
    if problems:
        print("\n".join(problems[:20]))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
