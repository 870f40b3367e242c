// The self-test scenario "approvals": a query text saved and approved, a dataset's write action
// reviewed and approved, and a change set of edited records run to its end, through the real
// commands and local API of the program it runs in. The JSON names everything (data, never code):
//
//   {"scenario":"approvals","owner":"9000000000000",
//    "connection":{…the connection record…},"password":"…",
//    "text":{"name":"…","kind":"read","body":"…","hash":"…its SHA-256, when the caller knows it"},
//    "dataset":{"name":"…","fields":[…],"keyFields":["id"],"rows":[{…},…]},
//    "action":{…a write action of the dataset…},
//    "edits":[{"key":{"id":1},"set":{"price":111}},…]}
//
// Each step ends in "SELFTEST PASS approvals:{step}" or its FAIL line; a failed step ends the
// scenario, as the later ones stand on it.

import { kComputerOwner } from "./api.js";
import { ChangeSet } from "./change_set.js";
import { errorText } from "./errors.js";
import { readRecordsPage } from "./records_pager.js";
import { runFinished, stepStates } from "./writeback_run.js";

/// How long the run may take to report its end.
const kRunMs = 60000;

function fail(why) {
  throw new Error(why);
}

/// The report `reported` resolves with, or a failure after `ms`.
function bounded(reported, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not come within ${ms} ms`)), ms);
  });
  return Promise.race([reported, late]).finally(() => clearTimeout(timer));
}

const steps = {
  async connection(io, s, state) {
    const record = s.connection;
    await state.api.put(`/desktop/connections/${encodeURIComponent(record.connectionId)}`, record, { owner: s.owner });
    await io.invoke("secret_set", { connectionId: record.connectionId, password: s.password });
  },

  async text(io, s, state) {
    const saved = await io.invoke("connection_text_save", state.where({
      text: { id: 0, name: s.text.name, kind: s.text.kind ?? "read", text: s.text.body, parameters: [], typed: false },
    }));
    if (saved.reviewState !== "pendingReview") fail(`the saved text is ${saved.reviewState}, not waiting for review`);
    if (saved.findings.length === 0) fail("the scanner found nothing in the text");
    if (s.text.hash !== undefined && saved.textHash !== s.text.hash) fail(`the text's hash is ${saved.textHash}, not ${s.text.hash}`);
    await io.invoke("connection_text_approve", state.where({ id: saved.id, textHash: saved.textHash }));
    const status = await io.invoke("connection_writeback_status", state.where({}));
    const kept = status.texts.find((t) => t.id === saved.id);
    if (kept?.reviewState !== "approved") fail(`the text is ${kept?.reviewState} after its approval`);
    const approval = status.approvedTexts.find((a) => a.queryTextId === saved.id);
    if (approval?.textHash !== saved.textHash) fail(`the approval holds ${approval?.textHash}, not the hash shown`);
  },

  async dataset(io, s, state) {
    const made = await state.api.put("/datasets/0", { name: s.dataset.name, fields: s.dataset.fields }, { owner: s.owner });
    state.datasetId = made?.schema?.datasetId ?? fail(`no dataset id in ${errorText(made)}`);
    const path = `/datasets/${state.datasetId}`;
    await state.api.put(`${path}/writeback`, { keyFields: s.dataset.keyFields, actions: [] }, { owner: s.owner });
    await state.api.put(`${path}/writeback/external`, { action: s.action }, { owner: s.owner });
    const operations = s.dataset.rows.map((fields, i) => ({ operationId: `selftest-${i + 1}`, fields }));
    await state.api.post(`${path}/commit`, { operations }, { owner: s.owner });
  },

  async action(io, s, state) {
    const ask = () => io.invoke("writeback_action_review", { ownerId: Number(s.owner), datasetId: state.datasetId, actionId: s.action.actionId });
    const reviewed = await ask();
    if (reviewed.approved) fail("the action was approved before anyone approved it");
    if (!reviewed.action.statement) fail("the review shows no statement");
    const where = reviewed.workspaceId === null ? {} : { workspaceId: reviewed.workspaceId };
    await io.invoke("connection_action_approve", {
      ...where,
      connectionId: reviewed.connectionId,
      actionId: s.action.actionId,
      actionHash: reviewed.action.actionHash,
    });
    if (!(await ask()).approved) fail("the action is not approved after its approval");
  },

  async writeback(io, s, state) {
    const manifest = await state.api.get(`/datasets/${state.datasetId}/manifest`, { owner: s.owner });
    const lines = state.api.ndjsonBatches(`/datasets/${state.datasetId}/records`, { owner: s.owner, query: { cursor: "0", limit: "500" } });
    const { rows } = await readRecordsPage(lines);
    const changes = new ChangeSet({ fields: s.dataset.fields, editability: manifest.editability });
    for (const edit of s.edits) {
      const row = rows.find((r) => Object.entries(edit.key).every(([k, v]) => r[k] === v));
      if (!row) fail(`no record has ${errorText(edit.key)}`);
      for (const [field, value] of Object.entries(edit.set)) changes.edit(row, field, String(value));
    }
    let finished;
    const ended = new Promise((resolve) => { finished = resolve; });
    const reports = new Map();
    const stop = io.listen("writeback_progress", (progress) => {
      const list = reports.get(progress.writebackRunId) ?? [];
      list.push(progress);
      reports.set(progress.writebackRunId, list);
      if (runFinished(progress)) finished();
    });
    try {
      const changeSet = changes.toChangeSet();
      const { writebackRunId: run } = await io.invoke("writeback_submit", { ownerId: Number(s.owner), datasetId: state.datasetId, changeSet });
      const answered = await io.invoke("writeback_state", { writebackRunId: run });
      if (!runFinished(answered)) await bounded(ended, io.settleMs ?? kRunMs, "the run's last report");
      const last = await io.invoke("writeback_state", { writebackRunId: run });
      if (last.status !== "succeeded") fail(`the run ended ${last.status}: ${last.message}`);
      if (last.rowsOk !== changeSet.rows.length) fail(`${last.rowsOk} rows were written, ${changeSet.rows.length} sent`);
      const undone = stepStates(last).filter((step) => step.state !== "done");
      if (undone.length > 0) fail(`steps not done: ${errorText(undone)}`);
      const heard = (reports.get(run) ?? []).map((p) => p.status);
      if (heard.at(-1) !== "succeeded") fail(`the reports heard were ${errorText(heard)}`);
    } finally {
      stop();
    }
  },
};

/// Runs the scenario `scenario` with `io` (as runSelfTest gives it: `invoke`, `listen`,
/// `connectApi`), reporting
/// each step through `report(name, why)`.
export async function runApprovals(io, scenario, report) {
  const owner = String(scenario.owner ?? kComputerOwner);
  const s = { ...scenario, owner };
  const workspace = owner === kComputerOwner ? null : Number(owner);
  const state = {
    api: await io.connectApi(),
    datasetId: null,
    where: (args) => ({ ...(workspace === null ? {} : { workspaceId: workspace }), connectionId: s.connection.connectionId, ...args }),
  };
  for (const name of ["connection", "text", "dataset", "action", "writeback"]) {
    try {
      await steps[name](io, s, state);
      report(`approvals:${name}`, null);
    } catch (e) {
      report(`approvals:${name}`, errorText(e));
      return;
    }
  }
}
