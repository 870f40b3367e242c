import assert from "node:assert/strict";
import test from "node:test";

import { qvqlTokens } from "../app/js/qvql_tokens.js";
import { RunModel, errorRange, parseLines, resultsText, rowsText, runValueBatches } from "../app/js/workbench_run.js";

/// A byte stream of `pieces` (texts, cut wherever the test likes, even inside a character).
function streamOf(pieces) {
  const bytes = pieces.map((p) => (typeof p === "string" ? new TextEncoder().encode(p) : p));
  return new ReadableStream({
    start(controller) {
      for (const b of bytes) controller.enqueue(b);
      controller.close();
    },
  });
}

async function valuesOf(pieces) {
  const all = [];
  for await (const batch of runValueBatches(streamOf(pieces))) all.push(...batch);
  return all;
}

const kStream = [
  '{"event":"batchStart","batch":1,"line":1}',
  '{"event":"resultStart","set":1,"columns":[{"name":"region","type":"text","source":null}]}',
  '["Eäst",2.5]',
  "[null,null]",
  '{"event":"resultEnd","set":1,"rows":2,"truncated":false}',
  '{"event":"message","text":"(2 rows affected)"}',
  '{"event":"error","code":207,"line":3,"start":34,"end":40,"text":"Unknown column [nope]"}',
  '{"event":"done","elapsedMs":3,"versions":{}}',
].join("\n") + "\n";

test("the stream's lines read the same however its chunks are cut, a character split included", async () => {
  const whole = new TextEncoder().encode(kStream);
  const expected = kStream.trim().split("\n").map((l) => JSON.parse(l));
  for (const cut of [1, 2, 7, 60, 61, 62, 63, 100, whole.length - 1]) {
    assert.deepEqual(await valuesOf([whole.slice(0, cut), whole.slice(cut)]), expected, `cut at ${cut}`);
  }
  const bytewise = Array.from(whole, (b) => new Uint8Array([b]));
  assert.deepEqual(await valuesOf(bytewise), expected);
  // A last line without its line feed still counts.
  assert.deepEqual(await valuesOf(['[1]\n{"event":"done"}']), [[1], { event: "done" }]);
});

test("blank lines are passed over and a line that is no JSON is named", () => {
  assert.deepEqual(parseLines("[1]\n\n[2]\n"), [[1], [2]]);
  assert.throws(() => parseLines('[1]\n{"event":'), /no JSON.*\{"event":/);
});

test("the model puts each row in its open result and hears every event", async () => {
  const heard = [];
  const model = new RunModel({
    resultStart: (r) => heard.push(["start", r.set]),
    resultEnd: (r) => heard.push(["end", r.set, r.rowCount]),
    message: (t) => heard.push(["message", t]),
    error: (e) => heard.push(["error", e.code]),
    done: (d) => heard.push(["done", d.elapsedMs]),
  });
  model.take(await valuesOf([kStream]));
  // The count printed after a result is the result's, not a message of its own.
  assert.deepEqual(heard, [["start", 1], ["end", 1, 2], ["error", 207], ["done", 3]]);
  assert.equal(model.results[0].countMessage, "(2 rows affected)");
  assert.deepEqual(model.results[0].rows, [["Eäst", 2.5], [null, null]]);
  assert.equal(model.rowCount, 2);
  assert.equal(model.strayRows, 0);
  // A row after its result's end belongs to none.
  model.take([[1]]);
  assert.equal(model.strayRows, 1);
});

test("an error's range is placed only where it lies in the text", () => {
  const text = "SELECT 1\n-- 😀\nSELECT [nope]";
  const cases = [
    [{ start: 22, end: 28 }, { start: 22, end: 28 }],
    [{ start: 0, end: 0 }, null],
    [{ start: 5, end: 3 }, null],
    [{ start: 40, end: 44 }, null],
    [{ start: 22, end: 99 }, { start: 22, end: text.length }],
    [{ start: "x", end: 2 }, null],
  ];
  for (const [error, want] of cases) assert.deepEqual(errorRange(error, text), want, JSON.stringify(error));
  assert.equal(text.slice(22, 28), "[nope]");
});

test("the editor's pieces cover the script exactly and are of the right kinds", () => {
  const cases = [
    ["SELECT [a]]b] FROM [T]", [["keyword", "SELECT"], ["plain", " "], ["name", "[a]]b]"], ["plain", " "], ["keyword", "FROM"], ["plain", " "], ["name", "[T]"]]],
    ["'it''s' -- no\n1.5e3", [["string", "'it''s'"], ["plain", " "], ["comment", "-- no"], ["plain", "\n"], ["number", "1.5e3"]]],
    ["@v #t /* x */ select", [["variable", "@v"], ["plain", " "], ["temp", "#t"], ["plain", " "], ["comment", "/* x */"], ["plain", " "], ["keyword", "select"]]],
    ["[open", [["name", "[open"]]],
    ["'open", [["string", "'open"]]],
    ["/* open", [["comment", "/* open"]]],
    ["a😀b", [["plain", "a😀b"]]],
  ];
  for (const [text, want] of cases) {
    const pieces = qvqlTokens(text);
    assert.deepEqual(pieces.map((p) => [p.kind, p.text]), want, text);
    assert.equal(pieces.map((p) => p.text).join(""), text);
  }
});

test("rows affected are told only for statements that change rows, and counts read in the singular for one", () => {
  const start = (set) => ({ event: "resultStart", set, columns: [{ name: "n", type: "number", source: null }] });
  const end = (set, rows, truncated = false) => ({ event: "resultEnd", set, rows, truncated });
  const message = (text) => ({ event: "message", text });
  const cases = [
    // A SELECT: its count is its table's.
    [[start(1), [1], [2], [3], [4], end(1, 4), message("(4 rows affected)")], [], "4 rows"],
    [[start(1), [1], end(1, 1), message("(1 row affected)")], [], "1 row"],
    // A cut result says so, and its count is still the result's.
    [[start(1), [1], end(1, 1, true), message("Showing the first 1 of 9 rows. Add a filter or TOP, or write the result INTO a temp table."), message("(9 rows affected)")],
      ["Showing the first 1 of 9 rows. Add a filter or TOP, or write the result INTO a temp table."], "1 row"],
    // Changes of rows are told as the runner tells them, also right after a result.
    [[message("(3 rows affected) in Finance.Sales, commit k1")], ["(3 rows affected) in Finance.Sales, commit k1"], ""],
    [[message("(0 rows affected)")], ["(0 rows affected)"], ""],
    [[start(1), [1], end(1, 1), message("(1 row affected)"), message("(2 rows affected)")], ["(2 rows affected)"], "1 row"],
    [[start(1), [1], end(1, 1), { event: "batchStart", batch: 2, line: 3 }, message("(5 rows affected)")], ["(5 rows affected)"], "1 row"],
    // Two results.
    [[start(1), [1], end(1, 1), message("(1 row affected)"), start(2), [2], [3], [4], [5], [6], end(2, 5), message("(5 rows affected)")], [], "6 rows in 2 results"],
  ];
  for (const [values, messages, summary] of cases) {
    const heard = [];
    const model = new RunModel({ message: (text) => heard.push(text) });
    model.take(values);
    assert.deepEqual(heard, messages, JSON.stringify(values));
    assert.equal(resultsText(model), summary, JSON.stringify(values));
  }
  assert.deepEqual([0, 1, 2, 1234].map(rowsText), ["0 rows", "1 row", "2 rows", "1,234 rows"]);
});
