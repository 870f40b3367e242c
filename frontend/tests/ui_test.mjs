import assert from "node:assert/strict";
import test from "node:test";

import { ApiError, CommandError } from "../app/js/errors.js";
import { readValue, writeValue } from "../app/js/ui/form.js";
import { failureParts } from "../app/js/ui/message.js";
import { columnFlex, pagedRows, rowWindow } from "../app/js/ui/table.js";

test("the table draws the rows in view and a few either side, never past the rows there are", () => {
  const at = (scrollTop, count, viewport = 280) => {
    const w = rowWindow({ scrollTop, viewport, rowHeight: 28, count, overscan: 4 });
    return [w.first, w.end, w.height, w.nearEnd];
  };
  const cases = [
    [[0, 1000], [0, 14, 28000, false]],
    [[28 * 500, 1000], [496, 514, 28000, false]],
    [[28 * 500 + 27, 1000], [496, 514, 28000, false]],
    [[28 * 980, 1000], [976, 994, 28000, true]],
    [[28 * 5000, 1000], [995, 1000, 28000, true]],
    [[-50, 1000], [0, 14, 28000, false]],
    [[0, 0], [0, 0, 0, true]],
    [[0, 5], [0, 5, 140, true]],
    [[0, 100, 0], [0, 5, 2800, false]],
  ];
  for (const [[scrollTop, count, viewport], expected] of cases) {
    assert.deepEqual(at(scrollTop, count, viewport), expected, `${scrollTop} of ${count}`);
  }
});

test("a column's width becomes its cells' flex: a share grows from its least, a length stays put", () => {
  const cases = [
    ["minmax(8em, 1fr)", "1 0 8em"],
    ["minmax(12em,3fr)", "3 0 12em"],
    ["minmax( 4.5em , 1.5fr )", "1.5 0 4.5em"],
    ["8em", "0 0 8em"],
    ["120px", "0 0 120px"],
  ];
  for (const [width, flex] of cases) assert.equal(columnFlex(width), flex, width);
});

test("a paged source asks each page once, by the cursor the last one gave, until one gives none", async () => {
  const asked = [];
  const pages = { null: { rows: [1, 2], next: "b" }, b: { rows: [3], next: "c" }, c: { rows: [4, 5], next: null } };
  const source = pagedRows(async (cursor) => {
    asked.push(cursor);
    return pages[cursor];
  });
  const [first, same] = [source.more(), source.more()];
  assert.equal(first, same, "a call while a page loads waits for that page");
  assert.equal(await first, true);
  assert.equal(await source.more(), true);
  assert.equal(await source.more(), true);
  assert.equal(source.done, true);
  assert.equal(await source.more(), false);
  assert.deepEqual(asked, [null, "b", "c"]);
  assert.deepEqual(source.rows, [1, 2, 3, 4, 5]);
});

test("a failed page leaves the rows as they were and is asked again", async () => {
  let fail = true;
  const asked = [];
  const source = pagedRows(async (cursor) => {
    asked.push(cursor);
    if (cursor === "b" && fail) throw new Error("gone");
    return cursor === null ? { rows: ["x"], next: "b" } : { rows: ["y"] };
  });
  await source.more();
  await assert.rejects(source.more(), /gone/);
  assert.deepEqual(source.rows, ["x"]);
  fail = false;
  assert.equal(await source.more(), true);
  assert.deepEqual([source.rows, source.done, asked], [["x", "y"], true, [null, "b", "b"]]);
});

test("fields read back what their controls hold, by type", () => {
  const cases = [
    ["text", { value: " Ann " }, " Ann "],
    ["password", { value: "p w" }, "p w"],
    ["select", { value: "editor" }, "editor"],
    ["number", { value: "7" }, 7],
    ["number", { value: " -2.5 " }, -2.5],
    ["number", { value: "" }, null],
    ["number", { value: "7x" }, null],
    ["number", { value: "Infinity" }, null],
    ["checkbox", { checked: true }, true],
    ["checkbox", { checked: false, value: "on" }, false],
  ];
  for (const [type, control, value] of cases) assert.deepEqual(readValue(type, control), value, `${type} ${JSON.stringify(control)}`);
  for (const [type, value] of [["number", 12], ["number", null], ["text", "a"], ["checkbox", true], ["checkbox", false]]) {
    const control = { value: "", checked: false };
    writeValue(type, control, value);
    assert.deepEqual(readValue(type, control), value, `${type} ${value}`);
  }
});

test("a message line shows a failure's code apart from its sentence", () => {
  const cases = [
    [new CommandError("unreachable", "The server could not be reached from this computer."), "unreachable",
      "The server could not be reached from this computer."],
    [new CommandError(null, "Command x not found"), null, "Command x not found"],
    [new ApiError(404, "notFound", "no dataset 3"), "notFound", "no dataset 3"],
    [new Error("lost"), null, "lost"],
    ["plain", null, "plain"],
    [{ n: 1 }, null, '{"n":1}'],
  ];
  for (const [failure, code, text] of cases) assert.deepEqual(failureParts(failure), { code, text }, String(failure));
});

test("a failure written as JSON, as logs and the window tests' script write it, keeps its message", () => {
  assert.equal(
    JSON.stringify(new CommandError("notFound", "no such folder", { status: 400 })),
    '{"code":"notFound","message":"no such folder","status":400,"certificate":null,"detail":null,"driverCode":null}',
  );
  assert.equal(JSON.stringify(new ApiError(404, "notFound", "no dataset 3", { error: "notFound" })), '{"status":404,"code":"notFound","message":"no dataset 3"}');
});
