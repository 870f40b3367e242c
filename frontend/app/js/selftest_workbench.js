// The self-test scenario "workbench": the Query Workbench screen in the program's own window runs a
// GROUP BY over a dataset and must show the rows the scenario expects, then a script with a
// mistake must select the mistake's text in the editor and name its line. The dataset is the one
// an earlier step imported, or, with "seed", one made here through the local API.
//
//   {"scenario":"workbench","owner":7,"openLibrary":true,
//    "seed":{"name":"Regions","fields":[{"name":"region","type":"text"},…],"rows":[{…},…]},
//    "query":"SELECT …","rows":[["East","2"],…],
//    "error":{"script":"SELECT nope FROM [Regions]","selected":"nope","line":1}}
//
// Each step ends in "SELFTEST PASS workbench:{step}" or "SELFTEST FAIL workbench:{step}: {why}";
// a failed step ends the scenario.

import { connectApi } from "./api.js";
import { errorText } from "./errors.js";

/// How long a step waits for the screen to show what it waits for.
const kStepMs = 60_000;

function fail(why) {
  throw new Error(why);
}

/// Resolves once `test()` holds, looking again whenever the document changes; rejects with
/// `what` after `ms`.
function until(doc, test, what, ms) {
  return new Promise((resolve, reject) => {
    const look = () => {
      let value;
      try {
        value = test();
      } catch (e) {
        finish(() => reject(e));
        return;
      }
      if (value) finish(() => resolve(value));
    };
    const watch = new MutationObserver(look);
    const timer = setTimeout(() => finish(() => reject(new Error(`${what} did not happen within ${ms} ms`))), ms);
    function finish(settle) {
      watch.disconnect();
      clearTimeout(timer);
      settle();
    }
    watch.observe(doc, { subtree: true, childList: true, attributes: true, characterData: true });
    look();
  });
}

async function seed(scenario) {
  const api = await connectApi();
  const { name, fields, rows } = scenario.seed;
  const made = await api.put("/datasets/0", { name, fields }, { owner: scenario.owner });
  const id = made?.schema?.datasetId ?? made?.datasetId;
  if (id === undefined) fail(`the dataset was made as ${JSON.stringify(made)}`);
  const lines = rows.map((row) => JSON.stringify(row)).join("\n") + "\n";
  await api.call("POST", `/datasets/${id}/import`, {
    owner: scenario.owner,
    query: { importId: "selftest-workbench" },
    body: lines,
    headers: { "content-type": "application/x-ndjson" },
  });
}

/// Types `text` into the screen's editor, runs it and waits for the run's end: its outcome.
async function runScript(doc, text) {
  const area = doc.querySelector(".editor-text");
  area.value = text;
  area.dispatchEvent(new Event("input"));
  const screen = doc.querySelector(".workbench");
  delete screen.dataset.outcome;
  doc.querySelector(".workbench-run").click();
  return until(doc, () => screen.dataset.running === "false" && screen.dataset.outcome, "the run's end", kStepMs);
}

function shownRows(section) {
  return [...section.querySelectorAll(".vtable-row")]
    .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
    .map((row) => [...row.querySelectorAll(".vtable-cell")].map((cell) => cell.textContent));
}

const steps = [
  ["library", async (io, scenario) => {
    if (scenario.openLibrary) await io.invoke("library_open", { workspaceId: Number(scenario.owner) });
  }],
  ["seed", async (io, scenario) => {
    if (scenario.seed) await seed(scenario);
  }],
  ["open", async (io, scenario) => {
    const doc = io.document;
    doc.defaultView.location.hash = `#/account/workbench?owner=${encodeURIComponent(String(scenario.owner))}`;
    await until(doc, () => doc.querySelector(".workbench")?.dataset.session, "the Workbench's session", kStepMs);
  }],
  ["rows", async (io, scenario) => {
    const doc = io.document;
    const outcome = await runScript(doc, scenario.query);
    if (outcome !== "done") {
      fail(`the run ended ${outcome}: ${doc.querySelector(".workbench-error")?.textContent ?? doc.querySelector(".message")?.textContent}`);
    }
    const section = doc.querySelector(".workbench-result");
    if (!section) fail("the run showed no result");
    const rows = shownRows(section);
    if (JSON.stringify(rows) !== JSON.stringify(scenario.rows)) {
      fail(`the table shows ${JSON.stringify(rows)}, not ${JSON.stringify(scenario.rows)}`);
    }
  }],
  ["error", async (io, scenario) => {
    const doc = io.document;
    const { script, selected, line } = scenario.error;
    const outcome = await runScript(doc, script);
    if (outcome !== "error") fail(`the run ended ${outcome}`);
    const area = doc.querySelector(".editor-text");
    const chosen = area.value.slice(area.selectionStart, area.selectionEnd);
    if (chosen !== selected) fail(`the editor selects ${JSON.stringify(chosen)}, not ${JSON.stringify(selected)}`);
    const box = doc.querySelector(".workbench-error");
    if (box.hidden || box.dataset.line !== String(line)) fail(`the error shows line ${box.dataset.line}, not ${line}`);
  }],
];

/// Runs the scenario's steps in order, reporting each through `report(name, why)` (why null for a
/// pass); the first failure ends the scenario.
export async function runWorkbench(io, scenario, report) {
  for (const [step, body] of steps) {
    try {
      await body(io, scenario);
      report(`workbench:${step}`, null);
    } catch (e) {
      report(`workbench:${step}`, errorText(e));
      return;
    }
  }
}
