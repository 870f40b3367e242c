import assert from "node:assert/strict";
import test from "node:test";

import { documentName, isReportFileName, openDocumentWindow, pathHeader, recoveryIdOf, reportFileName } from "../app/js/documents.js";

test("report files are told by the program's endings in any letter case", () => {
  const cases = [
    ["/home/ann/Q1.qvrr", true],
    ["A.QVRR", true],
    ["sales.Package.JSON", true],
    ["x.qvr-report.json", true],
    ["notes.txt", false],
    ["qvrr", false],
    ["report.json", false],
    ['selftest:{"scenario":"windows"}', false],
  ];
  for (const [name, want] of cases) assert.equal(isReportFileName(name), want, name);
});

test("a recovery id is one per path, and only of what the program takes as an id", () => {
  const paths = ["/home/ann/Q1.qvrr", "/home/ann/Q2.qvrr", "/tmp/with space é/😀.qvrr", ""];
  const ids = paths.map(recoveryIdOf);
  for (const id of ids) assert.match(id, /^[A-Za-z0-9-]{1,64}$/);
  assert.equal(new Set(ids).size, paths.length);
  assert.equal(recoveryIdOf(paths[0]), ids[0]);
  // FNV-1a 64 of "a" is af63dc4c8601ec8c: the hash is the published one, not a home-made one.
  assert.equal(recoveryIdOf("a"), "doc-af63dc4c8601ec8c");
});

test("a path travels in its header as visible ASCII that decodes back to it", () => {
  for (const path of ["/tmp/a b/é.qvrr", "/tmp/100%/x\ny.qvrr", "/tmp/😀.qvrr"]) {
    const header = pathHeader(path);
    assert.match(header, /^[\x21-\x7e]+$/, path);
    assert.equal(decodeURIComponent(header), path);
  }
});

test("documents are named as the recent list names them", () => {
  const cases = [
    ["/home/ann/Sales.2024.qvrr", "Sales.2024"],
    ["/home/ann/.report", ".report"],
    ["/home/ann/Q1.qvrr/", "Q1"],
    ["/home/ann/..", ""],
  ];
  for (const [path, want] of cases) assert.equal(documentName(path), want, path);
});

test("a document window opens only for a file that reads", async () => {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args.path]);
    if (name === "document_read" && args.path === "missing.qvrr") throw new Error("io: No such file");
    return name === "window_open_document" ? "doc-1" : new Uint8Array();
  };
  assert.equal(await openDocumentWindow(invoke, "a.qvrr"), "doc-1");
  await assert.rejects(openDocumentWindow(invoke, "missing.qvrr"), /No such file/);
  assert.deepEqual(calls, [
    ["document_read", "a.qvrr"],
    ["window_open_document", "a.qvrr"],
    ["document_read", "missing.qvrr"],
  ]);
});

test("a report's file is offered under its name, less what a file name cannot hold", () => {
  const cases = [
    ["Regional sales", "Regional sales.qvrr"],
    ["Sales]Q1", "Sales]Q1.qvrr"],
    ["Q1/Q2: east vs west?", "Q1 Q2 east vs west.qvrr"],
    ["<img src=x onerror=alert(1)>", "img src=x onerror=alert(1).qvrr"],
    ["../../etc/passwd", "etc passwd.qvrr"],
    ["  ", "Report.qvrr"],
    ["line\nbreak", "line break.qvrr"],
    ["Ventes d'été", "Ventes d'été.qvrr"],
  ];
  for (const [name, file] of cases) assert.equal(reportFileName(name), file, JSON.stringify(name));
});
