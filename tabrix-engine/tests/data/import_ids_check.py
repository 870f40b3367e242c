#!/usr/bin/env python3
"""Checks what the import ids of datasets published against the results clients received, with
nothing but Python.

Usage: import_ids_check.py TENANT DATASET LIBRARY_FOLDER...

Each "*.tsv" file at the top of a LIBRARY_FOLDER holds the results the clients of that library
received, one a line: "importId<TAB>generation<TAB>manifestVersion<TAB>recordCount". A version
counts as published when it is at or below the pins' `current` and its manifest is stored and no
tombstone (its `commitId` does not begin with "void-"). Checks, for dataset DATASET of TENANT in
each library, that no import id is carried by more than one published version; that every
acknowledged id is carried by exactly one, the version its result names, whose manifest has the
result's generation and `nextRecordId` one above its record count; that every acknowledgement of
one id gives the same result; and that the id's import record "imports/{id}.json" holds that
result. Prints "ok", or one problem a line, each after the name of the library's first results
file, and exits 1.
"""
import glob
import os
import sys

from store_check import TOMBSTONE, dataset_folder, manifest_reader, read_json_file


def check_library(root, tenant, dataset):
    folder = dataset_folder(root, tenant, dataset)
    manifest_at = manifest_reader(folder)
    pins = read_json_file(os.path.join(folder, "pins.json"))
    problems = []

    published = {}  # import id -> the published versions that carry it
    for version in range(1, pins["current"] + 1):
        manifest = manifest_at(version)
        if manifest is None or manifest["commitId"].startswith(TOMBSTONE) or "importId" not in manifest:
            continue
        published.setdefault(manifest["importId"], []).append(version)
    for import_id, versions in sorted(published.items()):
        if len(versions) > 1:
            problems.append("import %s was published as versions %s" % (import_id, versions))

    acked = {}
    for acks in sorted(glob.glob(os.path.join(root, "*.tsv"))):
        with open(acks, "r", encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                import_id, generation, version, count = line.rstrip("\n").split("\t")
                result = (int(generation), int(version), int(count))
                if acked.setdefault(import_id, result) != result:
                    problems.append("import %s was answered %s and %s" % (import_id, acked[import_id], result))
    for import_id, (generation, version, count) in sorted(acked.items()):
        if published.get(import_id) != [version]:
            problems.append("import %s was answered with version %d; published: %s"
                            % (import_id, version, published.get(import_id, [])))
            continue
        manifest = manifest_at(version)
        if manifest["generation"] != generation or manifest["nextRecordId"] != count + 1:
            problems.append("import %s: version %d has generation %d and nextRecordId %d, the answer %d and %d rows"
                            % (import_id, version, manifest["generation"], manifest["nextRecordId"], generation,
                               count))
        record = read_json_file(os.path.join(folder, "imports", import_id + ".json"))
        want = {"datasetId": dataset, "importId": import_id, "generation": generation, "manifestVersion": version,
                "firstRecordId": 1, "recordCount": count}
        if record != want:
            problems.append("import %s: record %s, not %s" % (import_id, record, want))
    if not acked:
        problems.append("no acknowledged imports")
    return problems


def main():
    tenant, dataset = int(sys.argv[1]), int(sys.argv[2])
    problems = []
    for root in sys.argv[3:]:
        files = sorted(glob.glob(os.path.join(root, "*.tsv")))
        name = os.path.basename(files[0]) if files else root
        problems.extend("%s: %s" % (name, p) for p in check_library(root, tenant, dataset))
    print("\n".join(problems[:20]) if problems else "ok")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
