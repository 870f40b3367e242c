// The self-test scenario "windows": the program's other windows opened by their commands, each
// answered with its label, for the window tests to find on the screen; and, after a killed run,
// the document's recovery copy offered by the shell and opened in this window.
//
//   {"scenario":"windows","steps":["workbench","document","signin"],"document":PATH,"workspaceId":7}
//   {"scenario":"windows","steps":["recovered"],"document":PATH,"reportName":NAME}

/// How long the recovered document may take to be drawn.
const kDrawnMs = 15000;

function fail(why) {
  throw new Error(why);
}

// Resolves once `test()` holds of the page, checked on each change of it; rejects after `ms`.
function until(doc, test, ms, what) {
  return new Promise((resolve, reject) => {
    const done = () => {
      observer.disconnect();
      clearTimeout(timer);
      resolve();
    };
    const observer = new MutationObserver(() => test() && done());
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error(`${what} did not show within ${ms} ms`));
    }, ms);
    observer.observe(doc.body, { childList: true, subtree: true, characterData: true });
    if (test()) done();
  });
}

const steps = {
  async workbench(io, scenario) {
    const label = await io.invoke("window_open_workbench", { ask: "0", workspaceId: scenario.workspaceId ?? 7, library: true });
    if (typeof label !== "string" || !label.startsWith("workbench-")) fail(`the window's label is ${JSON.stringify(label)}`);
  },
  async document(io, scenario) {
    const label = await io.invoke("window_open_document", { path: scenario.document });
    if (typeof label !== "string" || !label.startsWith("doc-")) fail(`the window's label is ${JSON.stringify(label)}`);
  },
  async signin(io) {
    const answer = await io.invoke("window_open_signin", {});
    if (answer !== null) fail(`window_open_signin answered ${JSON.stringify(answer)}`);
  },
  async recovered(io, scenario) {
    const copies = await io.invoke("recovery_list");
    const copy = copies.find((c) => c.path === scenario.document);
    if (!copy) fail(`no recovery copy of ${scenario.document} among ${JSON.stringify(copies)}`);
    const doc = io.document;
    doc.defaultView.location.hash = `#/desktop/document?recovery=${encodeURIComponent(copy.id)}`;
    const name = () => doc.querySelector(".document-report-name")?.textContent;
    await until(doc, () => name() !== undefined, kDrawnMs, "the recovered document");
    if (name() !== scenario.reportName) fail(`the recovered report is ${JSON.stringify(name())}`);
    const from = doc.querySelector(".document-path")?.textContent ?? "";
    if (from !== `Recovered copy of ${scenario.document}`) fail(`the document says ${JSON.stringify(from)}`);
  },
};

/// Runs the steps `scenario.steps` in order with `io` (as the self-test gives it), reporting each
/// as "windows:{step}" through `report(name, why)` (why null for a pass).
export async function runWindows(io, scenario, report) {
  for (const step of Array.isArray(scenario.steps) ? scenario.steps : []) {
    const name = `windows:${step}`;
    if (!Object.hasOwn(steps, step)) {
      report(name, "no such step");
      continue;
    }
    try {
      await steps[step](io, scenario);
      report(name, null);
    } catch (e) {
      report(name, e?.message ?? String(e));
    }
  }
}
