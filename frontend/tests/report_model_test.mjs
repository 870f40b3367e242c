import assert from "node:assert/strict";
import test from "node:test";

import { chartLayout, kTickGap, labelWidth, niceTicks } from "../app/js/report_chart.js";
import { firstResult } from "../app/js/query_session.js";
import {
  bindDatasets,
  printPieces,
  publicLinkHome,
  quoteName,
  readVisual,
  visualQuery,
  writeVisual,
} from "../app/js/report_model.js";

test("names go in brackets with every ] doubled, so no name ends its quoting early", () => {
  const cases = [
    ["Regions", "[Regions]"],
    ["Sales]Q1", "[Sales]]Q1]"],
    ["]]", "[]]]]]"],
    ["a] FROM [b", "[a]] FROM [b]"],
    ["[x", "[[x]"],
  ];
  for (const [name, quoted] of cases) assert.equal(quoteName(name), quoted, name);
});

test("a visual's query groups by its category and aggregates each value", () => {
  const cases = [
    [{ datasetName: "Regions", visualType: "bar", dimension: "region", values: [{ field: "amount", aggregate: "sum" }] },
      "SELECT [region] AS [d], SUM([amount]) AS [v1] FROM [Regions] GROUP BY [region] ORDER BY [region]"],
    [{ datasetName: "Sales]Q1", visualType: "table", dimension: null, values: [{ field: "n", aggregate: "count" }, { field: "n", aggregate: "avg" }] },
      "SELECT COUNT([n]) AS [v1], AVG([n]) AS [v2] FROM [Sales]]Q1]"],
    [{ datasetName: "D", visualType: "line", dimension: "w]k", values: [{ field: "x", aggregate: "max" }, { field: "x", aggregate: "min" }] },
      "SELECT [w]]k] AS [d], MAX([x]) AS [v1], MIN([x]) AS [v2] FROM [D] GROUP BY [w]]k] ORDER BY [w]]k]"],
    [{ datasetName: "D", visualType: "table", dimension: "k", values: [] }, "SELECT [k] AS [d] FROM [D] GROUP BY [k] ORDER BY [k]"],
  ];
  for (const [shown, text] of cases) assert.equal(visualQuery(shown), text);
});

test("a visual that cannot be queried is refused with a sentence, never sent half made", () => {
  const cases = [
    [{ datasetName: "", visualType: "bar", dimension: "a", values: [] }, /Choose the dataset/],
    [{ datasetName: "D", visualType: "bar", dimension: null, values: [] }, /Choose a category or a value/],
    [{ datasetName: "D", visualType: "bar", dimension: null, values: [{ field: "", aggregate: "sum" }] }, /field of every value/],
    // An aggregate is a word of a fixed list; any other text would be code in the query.
    [{ datasetName: "D", visualType: "bar", dimension: null, values: [{ field: "a", aggregate: "sum([b]) --" }] }, /no aggregate/],
    [{ datasetName: "D", visualType: "bar", dimension: null, values: [{ field: "a", aggregate: "toString" }] }, /no aggregate/],
  ];
  for (const [shown, why] of cases) {
    assert.throws(() => visualQuery(shown), (e) => e.code === "visual" && why.test(e.message), JSON.stringify(shown));
  }
});

test("writing a visual keeps every member the screen does not know", () => {
  const visual = {
    id: "v7",
    datasetName: "Old",
    visualType: "bar",
    position: { x: 1, y: 2 },
    filters: [{ datasetName: "Old", fieldName: "k" }],
    config: { title: "Kept", fields: { dimension: { field: "k", sort: "desc" }, values: [{ field: "a", aggregate: "sum", format: "0.0" }], tooltip: { field: "t" } } },
  };
  const shown = readVisual(visual);
  assert.deepEqual(shown, { datasetName: "Old", visualType: "bar", dimension: "k", values: [{ field: "a", aggregate: "sum" }] });
  shown.visualType = "line";
  shown.dimension = "j";
  shown.values[0].aggregate = "max";
  shown.values.push({ field: "b", aggregate: "count" });
  writeVisual(visual, shown);
  assert.deepEqual(visual, {
    id: "v7",
    datasetName: "Old",
    visualType: "line",
    position: { x: 1, y: 2 },
    filters: [{ datasetName: "Old", fieldName: "k" }],
    config: {
      title: "Kept",
      fields: { dimension: { field: "j", sort: "desc" }, values: [{ field: "a", aggregate: "max", format: "0.0" }, { field: "b", aggregate: "count" }], tooltip: { field: "t" } },
    },
  });
  // What was written reads back the same.
  assert.deepEqual(readVisual(visual), shown);
  // A type given only in the config, as other writers leave it, is read from there.
  assert.equal(readVisual({ config: { visualType: "table" } }).visualType, "table");
});

test("the print layout's chart boxes and tables are found in print order, at any depth", () => {
  const chart = (name) => ({ datasetName: name, visualType: "line", config: { fields: {} } });
  const definition = {
    print: {
      header: { boxes: [{ kind: "chart", visual: chart("H") }, { kind: "Chart", visual: chart("no") }, { kind: "text" }] },
      body: [
        { kind: "table", datasetName: "T", groups: [{ fields: ["a", 3, "", "b"] }, { fields: ["a", "c"] }], boxes: [{ kind: "chart", visual: chart("no") }] },
        { children: [{ children: [{ boxes: [{ kind: "chart", visual: chart("Deep") }, { kind: "chart" }] }] }] },
        "not an item",
      ],
      footer: [{ boxes: [{ kind: "chart", visual: chart("no") }] }],
    },
  };
  const pieces = printPieces(definition).map((p) => [p.place, p.depth, p.kind, p.kind === "table" ? p.table : p.visual.datasetName]);
  assert.deepEqual(pieces, [
    ["header", 0, "chart", "H"],
    ["body", 0, "table", { datasetName: "T", fields: ["a", "b", "c"] }],
    ["body", 2, "chart", "Deep"],
  ]);
  assert.deepEqual(printPieces({ print: [] }), []);
});

test("the definition names each dataset its visuals use, keeping the entries it has", () => {
  const definition = {
    datasets: [{ datasetName: "Kept", datasetId: 4, dataset: { home: "local", workspaceId: 7, datasetId: 4 } }],
    pages: [{ visuals: [{ datasetName: "Kept" }, { datasetName: "Sales]Q1" }, { datasetName: "Gone" }, { datasetName: "Sales]Q1" }] }],
    print: { body: [{ kind: "table", datasetName: "Regions", groups: [{ fields: ["r"] }] }] },
  };
  bindDatasets(definition, [{ name: "Kept", datasetId: 9 }, { name: "Sales]Q1", datasetId: 12 }, { name: "Regions", datasetId: 3 }]);
  assert.deepEqual(definition.datasets, [
    { datasetName: "Kept", datasetId: 4, dataset: { home: "local", workspaceId: 7, datasetId: 4 } },
    { datasetName: "Sales]Q1", datasetId: 12 },
    { datasetName: "Regions", datasetId: 3 },
  ]);
});

test("a public link is offered only where a web home serves it, and otherwise says why not", () => {
  const cloudOn = { localOnly: false, cloud: { siteOrigin: "https://site.example" }, localApi: "http://127.0.0.1:5/v1/" };
  const cloudOff = { ...cloudOn, localOnly: true };
  const noSite = { localOnly: false, cloud: { siteOrigin: "" }, localApi: "http://127.0.0.1:5/v1/" };
  assert.equal(publicLinkHome(cloudOn, "cloud").address("ab-_9"), "https://site.example/public/ab-_9");
  // The local API serves no public page, and the cloud's site knows no report of this computer.
  const cases = [
    [cloudOn, "library", /no web site serves the reports of a library on this computer/],
    [cloudOff, "library", /no web site serves the reports of a library on this computer/],
    [noSite, "library", /no web site serves/],
    [cloudOff, "cloud", /without the cloud services/],
    [noSite, "cloud", /without the cloud services/],
  ];
  for (const [info, home, why] of cases) {
    const found = publicLinkHome(info, home);
    assert.equal(found.address, undefined, `${home} with ${JSON.stringify(info)}`);
    assert.match(found.why, why);
  }
});

async function* linesOf(list) {
  yield* list;
}

test("a run's first result set is read from its event lines, and a cut or failed run refused", async () => {
  const start = (set) => ({ event: "resultStart", set, columns: [{ name: "d", type: "text", source: null }] });
  const whole = await firstResult(linesOf([
    { event: "batchStart", batch: 1, line: 1 },
    start(1), ["East", 2], ["North", 7], { event: "resultEnd", set: 1, rows: 2, truncated: true },
    start(2), ["other"], { event: "resultEnd", set: 2, rows: 1, truncated: false },
    { event: "message", text: "2 rows" },
    { event: "done", elapsedMs: 3, versions: {} },
  ]));
  assert.deepEqual(whole, { columns: start(1).columns, rows: [["East", 2], ["North", 7]], truncated: true });
  const refusals = [
    [[{ event: "error", code: "bind", line: 1, start: 7, end: 12, text: "no column [nope]" }, { event: "done" }], { code: "bind", message: "no column [nope]", start: 7, end: 12 }],
    // An answer cut before its end would draw part of the rows as if they were all.
    [[start(1), ["East", 2]], { code: "query", message: "the query's answer ended before it was done" }],
    [[start(1), ["East", 2], { event: "done" }], { code: "query", message: "the query gave no result" }],
    [[{ event: "done" }], { code: "query", message: "the query gave no result" }],
  ];
  for (const [lines, want] of refusals) {
    await assert.rejects(firstResult(linesOf(lines)), (e) => Object.entries(want).every(([k, v]) => e[k] === v), JSON.stringify(lines));
  }
});

test("bars stand on the zero line with heights proportional to their values", () => {
  const cases = [[2, 7, 5], [0.5, 0.25], [-3, 6], [120000, 5], [0, 0]];
  for (const values of cases) {
    const layout = chartLayout([values]);
    const unit = (layout.plotBottom - layout.plotTop) / (layout.ticks.at(-1).value - layout.ticks[0].value);
    values.forEach((value, i) => {
      assert.ok(Math.abs(Math.abs(layout.zeroY - layout.series[0][i].y) - Math.abs(value) * unit) < 1e-9, `${values}: ${value}`);
    });
    // The axis covers every value and zero.
    assert.ok(layout.ticks[0].value <= Math.min(0, ...values) && layout.ticks.at(-1).value >= Math.max(0, ...values), String(values));
  }
  assert.deepEqual(niceTicks(0, 7).ticks, [0, 2, 4, 6, 8]);
  assert.deepEqual(niceTicks(-3, 6).ticks, [-4, -2, 0, 2, 4, 6]);
  assert.deepEqual(niceTicks(0, 0.3).ticks, [0, 0.1, 0.2, 0.3]);
});

test("a value axis of large numbers reads in one compact scale, and every label fits left of the axis", () => {
  const cases = [
    [[1.25e9, 3e8], ["0", "0.5B", "1B", "1.5B"]],
    [[300e6, 12000], ["0", "100M", "200M", "300M"]],
    [[12000, 40], ["0", "5K", "10K", "15K"]],
    [[9999], ["0", "2K", "4K", "6K", "8K", "10K"]],
    [[1234567.891, 1, 9], ["0", "0.5M", "1M", "1.5M"]],
    [[-2.5e6, 4e6], ["-4M", "-2M", "0", "2M", "4M"]],
    [[9e8], ["0", "0.2B", "0.4B", "0.6B", "0.8B", "1B"]],
    [[2, 7, 5], ["0", "2", "4", "6", "8"]],
    [[0.3], ["0", "0.1", "0.2", "0.3"]],
    // Past the largest letter the labels grow again, and the axis moves right to keep them whole.
    [[4e15], ["0", "1000000B", "2000000B", "3000000B", "4000000B"]],
    [[0.0000031], ["0", "0.000001", "0.000002", "0.000003", "0.000004"]],
  ];
  for (const [values, texts] of cases) {
    const layout = chartLayout([values]);
    assert.deepEqual(layout.ticks.map((t) => t.text), texts, String(values));
    for (const tick of layout.ticks) {
      assert.ok(labelWidth(tick.text) + kTickGap < layout.plotLeft, `${values}: ${tick.text} fits left of the axis at ${layout.plotLeft}`);
    }
  }
});

test("several series share one axis, and their bars stand side by side inside their category's band", () => {
  const layout = chartLayout([[2, 7, null], [10, -1, 4], [3, 3, 3]]);
  // The axis covers every series.
  assert.ok(layout.ticks[0].value <= -1 && layout.ticks.at(-1).value >= 10);
  const unit = (layout.plotBottom - layout.plotTop) / (layout.ticks.at(-1).value - layout.ticks[0].value);
  assert.ok(Math.abs(layout.zeroY - layout.series[1][0].y - 10 * unit) < 1e-9);
  assert.equal(layout.series[0][2].y, null, "a missing value has no mark");
  for (let i = 0; i < 3; i += 1) {
    const left = layout.plotLeft + layout.band * i;
    const xs = layout.series.map((s) => s[i].barX);
    for (let j = 0; j < 3; j += 1) {
      assert.ok(xs[j] >= left && xs[j] + layout.slot <= left + layout.band + 1e-9, `bar ${j} of category ${i} inside its band`);
      if (j > 0) assert.ok(Math.abs(xs[j] - xs[j - 1] - layout.slot) < 1e-9, "side by side, not overlapping");
    }
    assert.equal(layout.series[0][i].x, layout.categoryX[i], "a point sits on its category");
  }
  // Series of unequal length draw over the longest.
  assert.equal(chartLayout([[1], [1, 2, 3]]).categoryX.length, 3);
});
