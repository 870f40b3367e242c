import assert from "node:assert/strict";
import test from "node:test";

import { runFinished, runSummary, runWroteRows, stepStates } from "../app/js/writeback_run.js";

const report = (members) => ({
  writebackRunId: 3,
  status: "running",
  stepCount: 2,
  stepIndex: 0,
  stepName: "Update price",
  rowsIn: 2,
  rowsOk: 0,
  rowsRejected: 0,
  failedStep: null,
  failedActionName: "",
  message: "",
  rejected: [],
  dryRun: false,
  dryRunPassed: false,
  ...members,
});

test("each report of a run shows its steps, naming those seen in earlier reports", () => {
  const names = new Map();
  const steps = (members) => stepStates(report(members), names).map((s) => `${s.name}: ${s.state}`);
  const cases = [
    [{ status: "queued" }, ["Update price: queued", "Step 2: waiting"]],
    [{ status: "running" }, ["Update price: running", "Step 2: waiting"]],
    [{ status: "running", stepIndex: 1, stepName: "Direct edit" }, ["Update price: done", "Direct edit: running"]],
    [{ status: "succeeded", stepIndex: 1, stepName: "Direct edit", rowsOk: 2 }, ["Update price: done", "Direct edit: done"]],
  ];
  for (const [members, want] of cases) assert.deepEqual(steps(members), want, members.status);
});

test("a run that stopped shows the failed step, the steps after it not run, a passed dry run as such", () => {
  const cases = [
    [{ status: "failed", failedStep: 0, failedActionName: "Update price" }, ["failed", "not run"]],
    [{ status: "failed", failedStep: 0, dryRun: true, dryRunPassed: true }, ["dry run passed", "not run"]],
    [{ status: "failed", failedStep: 1, stepIndex: 1 }, ["done", "failed"]],
    [{ status: "failed", failedStep: null, stepIndex: 0 }, ["failed", "not run"]],
    [{ status: "partial", stepIndex: 1, rowsOk: 1, rowsRejected: 1 }, ["done", "done"]],
  ];
  for (const [members, want] of cases) {
    assert.deepEqual(stepStates(report(members)).map((s) => s.state), want, JSON.stringify(members));
  }
});

test("the run's line says where it got to with the rows written and rejected", () => {
  const cases = [
    [{ status: "queued" }, "Write-back run 3: queued: 0 of 2 rows written."],
    [{ status: "succeeded", rowsOk: 2 }, "Write-back run 3: done: 2 of 2 rows written."],
    [{ status: "succeeded", rowsIn: 1, rowsOk: 1 }, "Write-back run 3: done: 1 of 1 row written."],
    [{ status: "partial", rowsOk: 1, rowsRejected: 1 }, "Write-back run 3: done, some rows rejected: 1 of 2 rows written, 1 rejected."],
    [{ status: "failed", message: "'Update price' isn't approved on this computer for pg." },
      "Write-back run 3: failed: 0 of 2 rows written. 'Update price' isn't approved on this computer for pg."],
  ];
  for (const [members, want] of cases) assert.equal(runSummary(report(members)), want);
  assert.deepEqual(["queued", "running", "succeeded", "partial", "failed"].map((status) => runFinished({ status })),
    [false, false, true, true, true]);
});

test("only a run that ended with rows written has changed the source", () => {
  const cases = [
    [{ status: "succeeded", rowsOk: 2 }, true],
    [{ status: "partial", rowsOk: 1, rowsRejected: 1 }, true],
    [{ status: "succeeded", rowsOk: 0 }, false],
    [{ status: "partial", rowsOk: 0, rowsRejected: 2 }, false],
    [{ status: "failed", rowsOk: 0 }, false],
    [{ status: "failed", dryRunPassed: true, rowsOk: 2 }, false],
    [{ status: "running", rowsOk: 1 }, false],
  ];
  for (const [members, want] of cases) assert.equal(runWroteRows(report(members)), want, JSON.stringify(members));
  assert.equal(runWroteRows(null), false, "no report");
});
