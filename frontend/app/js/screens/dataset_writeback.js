// Editing a dataset's records in the Datasets screen and sending the edits back to where the rows
// came from: a double click (or Enter) on a cell of a field the dataset lets an update set opens
// an editor in the cell; the edits gather in a change set, shown edited until they are sent with
// `writeback_submit` or discarded; the run is then followed until it ends. A run that wrote rows
// to a source the dataset reads from leaves the dataset's copy behind: the section says so and
// offers to refresh it. What the dataset may write is set in its write-back settings, a link away.

import { invoke, listen } from "../ipc.js";
import { hashOf } from "../router.js";
import { ChangeSet } from "../change_set.js";
import { el } from "../ui/dom.js";
import { makeMessage } from "../ui/message.js";
import { runWroteRows, writebackRunPanel } from "../writeback_run.js";
import { settingsHash } from "./writeback_settings_model.js";

function cellText(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/// The change set of a dataset from its manifest (`editability` null: nothing is editable).
export function datasetChanges(fields, manifest) {
  return new ChangeSet({ fields, editability: manifest?.editability ?? null });
}

/// A records column's cell: the edited value marked as such, else the row's own.
export function recordCell(changes, field) {
  return (row) => {
    const text = cellText(changes.shown(row, field));
    if (!changes.edited(row, field)) return text;
    return el("span", { class: "cell-edited", title: `was ${cellText(row[field])}` }, text);
  };
}

/// Lets the cells of `table` (made over `columns`) be edited where `changes` allows; `edited()`
/// is told after each edit taken, `refused(error)` of a value that was not.
export function editableCells(table, columns, changes, { edited, refused }) {
  function open(cell) {
    const line = cell.closest(".vtable-row");
    if (!line || cell.querySelector("input")) return;
    const index = Number(line.dataset.index);
    const column = columns[[...line.children].indexOf(cell)];
    const row = table.source.rows[index];
    if (!column || !row || !changes.editable(column.key)) return;
    const input = el("input", {
      type: "text",
      class: "cell-editor",
      "aria-label": `${column.key} of row ${row.__rowId}`,
      value: cellText(changes.shown(row, column.key)),
    });
    let closed = false;
    const close = (keep) => {
      if (closed) return;
      closed = true;
      if (keep) {
        try {
          changes.edit(row, column.key, input.value);
          edited();
        } catch (e) {
          refused(e);
        }
      }
      table.refresh();
    };
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") close(true);
      else if (event.key === "Escape") close(false);
    });
    input.addEventListener("blur", () => close(true));
    cell.replaceChildren(input);
    input.focus();
    input.select();
  }

  table.body.addEventListener("dblclick", (event) => {
    const cell = event.target.closest?.(".vtable-cell");
    if (cell) open(cell);
  });
  table.body.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.target.classList?.contains("cell-editor")) return;
    const cell = event.target.closest?.(".vtable-cell");
    if (cell) open(cell);
  });
}

/// The section under the records that sends the edits: {element, changed(), resume(runId)}.
/// `afterRun(progress)` runs once a run has ended, with its last report. With `refreshNow` (the
/// dataset reads from a source: a function that refreshes it, says how it went on the message
/// line it is given and tells whether it did), a run that wrote rows offers it.
export function writebackSection({ owner, id, route, changes, afterRun, refreshNow = null }) {
  const message = makeMessage();
  const count = el("span", { class: "writeback-count", role: "status" });
  const send = el("button", { type: "button", class: "writeback-send", disabled: true }, "Send changes");
  const discard = el("button", { type: "button", class: "writeback-discard", disabled: true }, "Discard changes");
  const refresh = el("button", { type: "button", class: "source-refresh" }, "Refresh now");
  const refreshed = makeMessage();
  const stale = el("div", { class: "source-changed", role: "status", hidden: true },
    el("p", {}, "The source changed: this dataset still shows the rows it read before the write-back. ", refresh));
  const panel = writebackRunPanel({
    invoke,
    listen,
    signal: route.signal,
    onFinished: (progress) => {
      // The rows a run wrote went to the source; the dataset's copy of it is read again only by a refresh.
      if (refreshNow !== null && runWroteRows(progress)) stale.hidden = false;
      return afterRun?.(progress);
    },
  });
  refresh.addEventListener("click", async () => {
    refresh.disabled = true;
    try {
      if (await refreshNow(refreshed)) stale.hidden = true;
    } finally {
      refresh.disabled = false;
    }
  });

  function changed() {
    const n = changes.size;
    count.textContent = n === 0 ? "No changes" : `${n} ${n === 1 ? "row" : "rows"} changed`;
    send.disabled = n === 0;
    discard.disabled = n === 0;
  }

  send.addEventListener("click", async () => {
    send.disabled = true;
    message.clear();
    const changeSet = changes.toChangeSet();
    try {
      const submitted = await invoke("writeback_submit", { ownerId: Number(owner), datasetId: Number(id), changeSet });
      if (route.signal?.aborted) return;
      const run = submitted.writebackRunId;
      // In the address without a new route drawn, so a reload asks the program where the run is.
      history.replaceState(null, "", hashOf(route.path, { owner, run: String(run) }));
      panel.follow(run, changeSet.rows);
    } catch (e) {
      if (!route.signal?.aborted) message.error(e);
    } finally {
      changed();
    }
  });
  discard.addEventListener("click", () => {
    changes.clear();
    changed();
    afterRun?.(null);
  });

  const element = el(
    "section",
    { class: "dataset-writeback", "aria-label": "Changes" },
    el("h2", {}, "Changes"),
    el("p", { class: "hint" }, changes.updatable.size + changes.clearable.size === 0
      ? "This dataset's rows can't be changed here until its write-back settings say how they are written. "
      : "Double-click a cell to change it; the changes go back to where the rows came from. ",
    el("a", { class: "writeback-settings-link", href: settingsHash(owner, id) }, "Write-back settings")),
    el("div", { class: "toolbar" }, count, send, discard),
    message.element,
    panel.element,
    stale,
    refreshed.element,
  );
  changed();
  return { element, changed, refused: (e) => message.error({ code: "invalidValue", message: e.message }), resume: (run) => panel.resume(run) };
}
