// The self-test's scenario "report": a dataset made in a library from the scenario's rows, a report
// of a bar chart and a table over it saved through the local API, drawn by the Reports screen,
// saved again by the screen's own "Save" and drawn again from what was stored; with "print", the
// drawn report is then printed. Each step reports "report:{step}"; a failed step ends the run.
//
//   {"scenario":"report","identity":{…}?,"owner":7,"name":"…",
//    "dataset":{"name":"…","fields":[…],"rows":[{…},…]},"dimension":"region","value":"amount",
//    "expect":[["East",2],…],"print":true}
// With "identity" the local profile is signed in first (`identity_set`); the library "owner" is
// opened either way.

import { connectApi } from "./api.js";
import { errorText } from "./errors.js";
import { hashOf } from "./router.js";

/// How long a step waits for the screen to show what it should.
const kDrawMs = 30_000;

function fail(why) {
  throw new Error(why);
}

/// Resolves once `predicate()` holds (looked at after each change of the page), or rejects
/// with `what` after `ms`.
function until(doc, predicate, what, ms) {
  return new Promise((resolve, reject) => {
    if (predicate()) {
      resolve();
      return;
    }
    const watcher = new MutationObserver(() => {
      if (!predicate()) return;
      watcher.disconnect();
      clearTimeout(timer);
      resolve();
    });
    const timer = setTimeout(() => {
      watcher.disconnect();
      reject(new Error(`${what} did not happen within ${ms} ms`));
    }, ms);
    watcher.observe(doc, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

function drawnVisuals(doc) {
  return doc.querySelectorAll('#screen .report-visual .visual-drawing[data-state="drawn"]').length;
}

// The drawn report's bars and table rows against the scenario's expected sums.
function judgeDrawing(doc, expect) {
  const failed = doc.querySelector('#screen .report-visual .visual-drawing[data-state="failed"]');
  if (failed) fail(`a visual failed: ${failed.textContent}`);
  const bars = [...doc.querySelectorAll('#screen .report-visual[data-type="bar"] svg .bar')].map((b) => ({
    category: b.getAttribute("data-category"),
    height: Number(b.getAttribute("height")),
  }));
  if (JSON.stringify(bars.map((b) => b.category)) !== JSON.stringify(expect.map((e) => e[0]))) {
    fail(`the bars are ${JSON.stringify(bars)}`);
  }
  const unit = bars[0].height / expect[0][1];
  bars.forEach((bar, i) => {
    if (Math.abs(bar.height - expect[i][1] * unit) > 1e-6 * unit) fail(`bar ${bar.category} is ${bar.height} high against ${JSON.stringify(bars)}`);
  });
  const rows = [...doc.querySelectorAll('#screen .report-visual[data-type="table"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent));
  const want = expect.map(([category, value]) => [category, String(value)]);
  if (JSON.stringify(rows) !== JSON.stringify(want)) fail(`the table's rows are ${JSON.stringify(rows)}`);
}

function definitionOf(scenario) {
  const fields = { dimension: { field: scenario.dimension }, values: [{ field: scenario.value, aggregate: "sum" }] };
  const visual = (visualType) => ({ datasetName: scenario.dataset.name, visualType, config: { fields: structuredClone(fields) } });
  return { reportName: scenario.name, kind: "dashboard", datasets: [], pages: [{ name: "Page 1", visuals: [visual("bar"), visual("table")] }] };
}

/// Runs the scenario with `io` (as runSelfTest gives it), reporting each step through `report`.
export async function runReport(io, scenario, report) {
  const doc = io.document;
  const ms = io.drawMs ?? kDrawMs;
  const owner = String(scenario.owner);
  let api;
  let reportId;
  const steps = [
    ["dataset", async () => {
      api = await connectApi();
      if (scenario.identity !== undefined) await io.invoke("identity_set", { identity: scenario.identity });
      // A library already open answers so; only the dataset's refusal tells it was not.
      const opening = await io.invoke("library_open", { workspaceId: scenario.owner }).then(() => null, (e) => e);
      const made = await api.put("/datasets/0", { name: scenario.dataset.name, fields: scenario.dataset.fields }, { owner }).catch((e) => {
        fail(`${errorText(e)}${opening === null ? "" : ` (library_open: ${errorText(opening)})`}`);
      });
      const id = made?.schema?.datasetId;
      if (!Number.isInteger(id) || id <= 0) fail(`the new dataset's answer is ${JSON.stringify(made)}`);
      const rows = scenario.dataset.rows.map((row) => JSON.stringify(row) + "\n").join("");
      await api.call("POST", `/datasets/${id}/import`, {
        owner,
        query: { importId: "selftest" },
        body: rows,
        headers: { "content-type": "application/x-ndjson" },
      });
    }],
    ["saved", async () => {
      const saved = await api.put("/reports/0", { definition: definitionOf(scenario) }, { owner });
      reportId = saved.reportId;
      if (saved.version !== 1) fail(`the new report is version ${saved.version}`);
    }],
    ["drawn", async () => {
      window.location.hash = hashOf(`/reports/${reportId}`, { owner });
      await until(doc, () => drawnVisuals(doc) === 2 || doc.querySelector('#screen .visual-drawing[data-state="failed"]'), "drawing the report", ms);
      judgeDrawing(doc, scenario.expect);
    }],
    ["saved again", async () => {
      doc.querySelector("#screen .report-save").click();
      const line = () => doc.querySelector("#screen > .message");
      await until(doc, () => line()?.dataset.kind !== undefined, "the screen's save", ms);
      if (line().textContent !== "Saved as version 2.") fail(`the save says ${JSON.stringify(line().textContent)}`);
      const stored = await api.get(`/reports/${reportId}`, { owner });
      if (stored.report.version !== 2 || stored.report.name !== scenario.name) fail(`the stored report is ${JSON.stringify(stored.report)}`);
    }],
    ["drawn again", async () => {
      window.location.hash = hashOf("/reports", { owner });
      await until(doc, () => doc.querySelector(`#screen .vtable-row a[href="${hashOf(`/reports/${reportId}`, { owner })}"]`) !== null, "the report listed", ms);
      doc.querySelector(`#screen .vtable-row a[href="${hashOf(`/reports/${reportId}`, { owner })}"]`).click();
      await until(doc, () => drawnVisuals(doc) === 2 || doc.querySelector('#screen .visual-drawing[data-state="failed"]'), "drawing the report again", ms);
      judgeDrawing(doc, scenario.expect);
      const title = doc.querySelector("#screen .report-title")?.textContent;
      if (title !== scenario.name) fail(`the report is titled ${JSON.stringify(title)}`);
    }],
  ];
  if (scenario.print === true) {
    steps.push(["print", async () => {
      const printed = await io.invoke("window_print");
      if (printed !== null) fail(`window_print answered ${JSON.stringify(printed)}`);
    }]);
  }
  for (const [step, run] of steps) {
    try {
      await run();
      report(`report:${step}`, null);
    } catch (e) {
      report(`report:${step}`, errorText(e));
      return;
    }
  }
}
