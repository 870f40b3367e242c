#!/usr/bin/env python3
"""Writes a dataset's stored documents the way other writers may have left them, straight into a
store folder, and says for each how Python's own JSON reader judges the bytes.

Usage: dataset_documents.py ROOT

Every case gets a tenant of its own (u1, u2, ...) holding dataset 7 with whole documents: pins
(current version 5), a schema named "Sales" and the manifest of version 5. Then one document of
the case's kind is replaced by the case's text, or removed. One line is printed per case:

    <tenant> <kind> <label> <verdict>

kind is pins, schema or manifest; label has no spaces; verdict is one of
    ok                      one JSON value, at most JSON white space after it
    deleted                 as ok, and the value's "deleted" is true
    tombstone               as ok, and the value's "commitId" starts with "void-"
    absent                  no file
    trailing LINE COLUMN    a second value or other text starts at LINE, COLUMN (1-based)
    eof LINE COLUMN         nothing but white space; the input ends at LINE after COLUMN characters
"""
import json
import os
import sys

WHITE = " \t\r\n"

PINS = {"current": 5, "nextVersion": 6, "nextGeneration": 2}
SCHEMA = {
    "datasetId": 7,
    "name": "Sales",
    "fields": [],
    "nextFieldId": 1,
    "filters": [],
    "nextFilterId": 1,
    "binding": {"mode": "kept", "home": "local", "source": None},
}
MANIFEST = {
    "version": 5,
    "generation": 1,
    "recordCount": 0,
    "nextRecordId": 1,
    "nextSeq": 1,
    "commitId": "c5",
    "createdAt": "2024-03-01T10:00:00Z",
}

FILES = {
    "pins": ("pins.json", PINS),
    "schema": ("schema.json", SCHEMA),
    "manifest": ("manifests/%020d.json" % 5, MANIFEST),
}


def variants(doc):
    """(label, text or None) for one document."""
    text = json.dumps(doc)
    return [
        ("plain", text),
        ("pretty", json.dumps(doc, indent=2)),
        ("trailing-white-space", text + " \t\r\n \n"),
        ("deleted", json.dumps(dict(doc, deleted=True))),
        ("deleted-false", json.dumps(dict(doc, deleted=False)) + "\n"),
        ("second-value", text + "\n" + json.dumps({})),
        ("second-value-same-line", text + " " + json.dumps(doc)),
        ("trailing-text", text + "\n  x"),
        ("empty", ""),
        ("only-white-space", " \n\t"),
        ("absent", None),
    ]


def verdict(text):
    if text is None:
        return "absent"
    try:
        value = json.loads(text)
    except json.JSONDecodeError as e:
        if text.strip(WHITE) == "":
            return "eof %d %d" % (text.count("\n") + 1, len(text) - (text.rfind("\n") + 1))
        if e.msg == "Extra data":
            return "trailing %d %d" % (e.lineno, e.colno)
        raise
    if value.get("deleted") is True:
        return "deleted"
    if str(value.get("commitId", "")).startswith("void-"):
        return "tombstone"
    return "ok"


def write(root, tenant, name, text):
    path = os.path.join(root, "u%d" % tenant, "datasets", "7", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if text is None:
        os.remove(path)
        return
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    root = sys.argv[1]
    cases = []
    for kind, (name, doc) in FILES.items():
        for label, text in variants(doc):
            cases.append((kind, label, text))
    tombstone = dict(MANIFEST, commitId="void-" + "0123456789abcdef" * 2)
    cases.append(("manifest", "tombstone", json.dumps(tombstone)))
    for tenant, (kind, label, text) in enumerate(cases, start=1):
        for other, (other_name, other_doc) in FILES.items():
            write(root, tenant, other_name, json.dumps(other_doc))
        write(root, tenant, FILES[kind][0], text)
        print(tenant, kind, label, verdict(text))


main()
