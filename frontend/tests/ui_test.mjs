import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import test from "node:test";

import { ApiError, CommandError } from "../app/js/errors.js";
import { readValue, writeValue } from "../app/js/ui/form.js";
import { busyAction, failureParts } from "../app/js/ui/message.js";
import { columnFlex, fitWidth, headingEm, kFitMostEm, pagedRows, rowWindow, textEm, valueEm, widestEm } from "../app/js/ui/table.js";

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

// The advance widths in em of the characters of the TrueType font in `path`, read from its own
// tables (head's units per em, hhea's count of metrics, hmtx, and cmap's Windows Unicode map).
function advances(path) {
  const font = readFileSync(path);
  const tables = new Map();
  for (let i = 0, n = font.readUInt16BE(4); i < n; i += 1) {
    const at = 12 + 16 * i;
    tables.set(font.toString("latin1", at, at + 4), font.readUInt32BE(at + 8));
  }
  const unitsPerEm = font.readUInt16BE(tables.get("head") + 18);
  const metrics = font.readUInt16BE(tables.get("hhea") + 34);
  const hmtx = tables.get("hmtx");
  const advance = (glyph) => font.readUInt16BE(hmtx + 4 * Math.min(glyph, metrics - 1)) / unitsPerEm;
  const cmap = tables.get("cmap");
  let map = null;
  for (let i = 0, n = font.readUInt16BE(cmap + 2); i < n; i += 1) {
    const at = cmap + 4 + 8 * i;
    if (font.readUInt16BE(at) === 3 && font.readUInt16BE(at + 2) === 1) map = cmap + font.readUInt32BE(at + 4);
  }
  assert.equal(font.readUInt16BE(map), 4, "the Unicode map is of format 4");
  const segments = font.readUInt16BE(map + 6) / 2;
  const ends = map + 14;
  const starts = ends + 2 * segments + 2;
  const deltas = starts + 2 * segments;
  const offsets = deltas + 2 * segments;
  return (code) => {
    for (let s = 0; s < segments; s += 1) {
      if (font.readUInt16BE(ends + 2 * s) < code) continue;
      const start = font.readUInt16BE(starts + 2 * s);
      if (start > code) return null;
      const delta = font.readUInt16BE(deltas + 2 * s);
      const offset = font.readUInt16BE(offsets + 2 * s);
      const glyph = offset === 0 ? code : font.readUInt16BE(offsets + 2 * s + offset + 2 * (code - start));
      return glyph === 0 ? null : advance((glyph + delta) & 0xffff);
    }
    return null;
  };
}

const kFonts = "/usr/share/fonts/truetype/dejavu";

test("a text's width as the table works it out is never less than the shipped face shows it", { skip: !existsSync(`${kFonts}/DejaVuSans.ttf`) && "the DejaVu fonts are missing" }, () => {
  const book = advances(`${kFonts}/DejaVuSans.ttf`);
  const bold = advances(`${kFonts}/DejaVuSans-Bold.ttf`);
  const codes = [];
  for (let c = 0x20; c < 0x7f; c += 1) codes.push(c);
  for (let c = 0xc0; c <= 0xff; c += 1) codes.push(c);
  const short = [];
  for (const code of codes) {
    const text = String.fromCharCode(code);
    if (textEm(text) < book(code)) short.push(`${text} ${textEm(text)} < ${book(code)}`);
    if (headingEm(text) < bold(code)) short.push(`bold ${text} ${headingEm(text)} < ${bold(code)}`);
  }
  assert.deepEqual(short, []);
  // The figures are what most columns hold: counted as wide as they are, not more.
  for (const digit of "0123456789") assert.ok(Math.abs(textEm(digit) - book(digit.charCodeAt(0))) < 0.005, digit);
});

test("a value's width counts the text the table shows for it", () => {
  const cases = [0, 7, 10, 99, 100, -5, -1000, 2 ** 53 - 1, -(2 ** 53 - 1), 1.25, -0.5, 1e21, 2 ** 53, NaN, "mW i", "", null, undefined, true, { a: 1 }, [1, 2]];
  for (const value of cases) {
    const text = value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
    assert.ok(Math.abs(valueEm(value) - textEm(text)) < 1e-9, `${text}: ${valueEm(value)} against ${textEm(text)}`);
  }
});

test("a column's widest value is found over the rows asked, objects or arrays", () => {
  const rows = [{ v: "iiiiii" }, { v: "mmm" }, { v: 12345 }, { v: null }, { v: "wide enough to be the widest" }];
  const arrays = rows.map((r) => [r.v]);
  const cases = [
    [[0, 2], textEm("mmm")],
    [[0, 1], textEm("iiiiii")],
    [[2, 4], textEm("12345")],
    [[3, 4], 0],
    [[0, 5], textEm("wide enough to be the widest")],
  ];
  for (const [[from, to], want] of cases) {
    assert.equal(widestEm(rows, "v", from, to), want, `${from}-${to}`);
    assert.equal(widestEm(arrays, 0, from, to), want, `arrays ${from}-${to}`);
  }
  assert.equal(widestEm(rows, "v", 0, 2, 9), 9, "a width already found stays when nothing is wider");
});

test("a fitted column takes its values' width, makes room for its heading first and stops at its greatest", () => {
  const heading = (label) => Math.ceil(headingEm(label) * 100) / 100;
  const cases = [
    // Values wider than the heading: as wide as they are, sharing the room to spare alike.
    [["id", textEm("1001.25")], { flex: `1 1 ${Math.ceil(textEm("1001.25") * 100) / 100}em`, maxWidth: "none" }],
    // A heading wider than the values pulls the room to spare to it, up to its own width.
    [["quantity", textEm("8")], { grow: true, basis: Math.ceil(textEm("8") * 100) / 100, maxWidth: `${heading("quantity")}em` }],
    [["quantity", 0], { grow: true, basis: 0, maxWidth: `${heading("quantity")}em` }],
    // A value longer than the greatest width is cut there.
    [["note", textEm("x".repeat(80))], { flex: `1 1 ${kFitMostEm}em`, maxWidth: "none" }],
  ];
  for (const [[label, values], want] of cases) {
    const got = fitWidth(label, values);
    if (want.flex) {
      assert.deepEqual(got, want, label);
      continue;
    }
    const [grow, shrink, basis] = got.flex.split(" ");
    assert.ok(Number(grow) > 10, `${label} pulls the room to spare: ${got.flex}`);
    assert.equal(shrink, "1");
    assert.equal(basis, `${want.basis}em`);
    assert.equal(got.maxWidth, want.maxWidth);
  }
  // The more a heading lacks, the harder it pulls.
  assert.ok(Number(fitWidth("quantity", 0).flex.split(" ")[0]) > Number(fitWidth("quantity", 3).flex.split(" ")[0]));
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

test("an action's control waits disabled until its work ends, and its failure shows unless the screen has gone", async () => {
  const cases = [
    // [what the work does, whether the screen is left while it runs, the failures shown]
    ["succeeds", false, []],
    ["fails", false, ["refused"]],
    ["fails", true, []],
  ];
  for (const [outcome, left, shown] of cases) {
    const control = { disabled: false };
    const failures = [];
    const message = { error: (e) => failures.push(e.code) };
    const screen = new AbortController();
    let disabledWhileRunning = null;
    await busyAction(control, message, async () => {
      await Promise.resolve();
      disabledWhileRunning = control.disabled;
      if (left) screen.abort();
      if (outcome === "fails") throw { code: "refused" };
    }, screen.signal);
    const name = `${outcome}${left ? ", the screen left" : ""}`;
    assert.equal(disabledWhileRunning, true, name);
    assert.equal(control.disabled, false, name);
    assert.deepEqual(failures, shown, name);
  }
});
