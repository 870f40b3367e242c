// A write-back run as the page follows it: every report the program sends ("writeback_progress",
// the run's latest state each time) replaces the one before, and the panel shows the run's state,
// each step with what became of it and the rows written and rejected. The run's number lives only
// as long as the program runs; the page keeps it in its address, so that after a reload it asks
// `writeback_state` where the run got to and follows it from there.

import { el, fill } from "./ui/dom.js";
import { makeMessage } from "./ui/message.js";

/// The states a run ends in.
const kFinished = new Set(["succeeded", "partial", "failed"]);

/// Whether `progress` is a run's last report.
export function runFinished(progress) {
  return kFinished.has(progress?.status);
}

/// Whether `progress` is the last report of a run that wrote rows (all of them, or some with
/// others rejected).
export function runWroteRows(progress) {
  return (progress?.status === "succeeded" || progress?.status === "partial") && progress.rowsOk > 0;
}

/// The word a person reads for a run's status.
export function runStateWord(progress) {
  switch (progress.status) {
    case "succeeded":
      return "done";
    case "partial":
      return "done, some rows rejected";
    case "failed":
      return progress.dryRunPassed ? "dry run passed" : "failed";
    default:
      return progress.status;
  }
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

/// The run's one line: "Write-back run 3: done: 2 of 2 rows written." and the rejected rows and
/// the run's message when there are.
export function runSummary(progress) {
  let text = `Write-back run ${progress.writebackRunId}: ${runStateWord(progress)}: ` +
    `${progress.rowsOk} of ${plural(progress.rowsIn, "row", "rows")} written`;
  if (progress.rowsRejected > 0) text += `, ${progress.rowsRejected} rejected`;
  text += ".";
  if (progress.message) text += ` ${progress.message}`;
  return text;
}

/// The steps of a run as its latest report shows them, [{index, name, state}]: "done" before the
/// current step, the current one "queued", "running", "done" or "failed" (a passed dry run "dry
/// run passed"), the later ones "waiting" or, once the run stopped, "not run". `names` holds the
/// names of steps seen in earlier reports (a report names only its current step) and is updated.
export function stepStates(progress, names = new Map()) {
  names.set(progress.stepIndex, progress.stepName);
  const failedAt = progress.failedStep ?? null;
  const steps = [];
  for (let i = 0; i < progress.stepCount; i += 1) {
    let state;
    if (progress.status === "failed" && failedAt !== null) {
      if (i < failedAt) state = "done";
      else if (i === failedAt) state = progress.dryRunPassed ? "dry run passed" : "failed";
      else state = "not run";
    } else if (runFinished(progress)) {
      state = progress.status === "failed" ? (i < progress.stepIndex ? "done" : i === progress.stepIndex ? "failed" : "not run") : "done";
    } else if (i < progress.stepIndex) {
      state = "done";
    } else if (i === progress.stepIndex) {
      state = progress.status === "queued" ? "queued" : "running";
    } else {
      state = "waiting";
    }
    steps.push({ index: i, name: names.get(i) ?? `Step ${i + 1}`, state });
  }
  return steps;
}

function reportRank(progress) {
  if (runFinished(progress)) return Number.MAX_SAFE_INTEGER;
  return progress.stepIndex * 2 + (progress.status === "queued" ? 0 : 1);
}

/// A panel that follows write-back runs: {element, expect(), follow(runId, rows), resume(runId)}.
/// `io` gives `invoke` and `listen` (ipc.js); `signal` ends the following; `onFinished(progress)`
/// hears a run's last report once. Reports are listened for from the start, so that those sent
/// before `writeback_submit` answers with the run's number are not missed.
export function writebackRunPanel({ invoke, listen, signal, onFinished }) {
  const summary = el("p", { class: "writeback-summary", role: "status", "aria-live": "polite" });
  const steps = el("ol", { class: "writeback-steps" });
  const rejected = el("ul", { class: "writeback-rejected" });
  const message = makeMessage();
  const element = el("div", { class: "writeback-run", hidden: true }, summary, steps, rejected, message.element);
  const seen = new Map(); // run number -> its latest report, for reports that come before its number
  let followed = null;
  let rowsOfRun = [];
  let names = new Map();
  let told = false;

  function show(progress) {
    element.hidden = false;
    element.dataset.run = String(progress.writebackRunId);
    element.dataset.status = progress.status;
    summary.textContent = runSummary(progress);
    fill(steps, stepStates(progress, names).map((s) =>
      el("li", { dataset: { state: s.state } }, `${s.name}: ${s.state}`)));
    fill(rejected, (progress.rejected ?? []).map((r) => {
      const row = rowsOfRun[r.rowIndex];
      const which = row ? `row ${row.rowId}` : `change ${r.rowIndex + 1}`;
      return el("li", { dataset: { outcome: r.outcome } }, `${which}: ${r.outcome}: ${r.message}${r.actionName ? ` (${r.actionName})` : ""}`);
    }));
    if (runFinished(progress) && !told) {
      told = true;
      onFinished?.(progress);
    }
  }

  // Reports and answers may cross: of two for one run, the one further on stands.
  function heard(progress) {
    if (signal?.aborted || typeof progress?.writebackRunId !== "number") return;
    const before = seen.get(progress.writebackRunId);
    if (before && reportRank(before) > reportRank(progress)) return;
    seen.set(progress.writebackRunId, progress);
    if (progress.writebackRunId === followed) show(progress);
  }

  // Where a run is in its reports go: the streamed ones come in order, but an answer of
  // `writeback_state` may be older or newer than what was heard.
  async function ask(runId) {
    try {
      const progress = await invoke("writeback_state", { writebackRunId: runId });
      if (!signal?.aborted) heard(progress);
    } catch (e) {
      if (signal?.aborted) return;
      element.hidden = false;
      message.error(e);
    }
  }

  const stop = listen("writeback_progress", heard);
  signal?.addEventListener("abort", stop, { once: true });

  function start(runId, rows) {
    followed = runId;
    rowsOfRun = rows ?? [];
    names = new Map();
    told = false;
    message.clear();
    const early = seen.get(runId);
    if (early) show(early);
  }

  return {
    element,
    /// Follows run `runId` whose change rows were `rows` (to name the rejected ones); asks where
    /// it is as well, in case a report went by before the page listened.
    async follow(runId, rows) {
      start(runId, rows);
      if (!runFinished(seen.get(runId))) await ask(runId);
    },
    /// Follows run `runId` from where `writeback_state` says it is.
    async resume(runId) {
      start(runId, []);
      await ask(runId);
    },
  };
}
