// The screen "Datasets": a library's datasets (GET "/datasets"), and one dataset's records page by
// page, its refresh state with "Refresh now", and the history of its replaced record versions.
// The library is the route's "owner"; without one, as library_choice.js chooses it.

import { invoke } from "../ipc.js";
import { RecordsPager } from "../records_pager.js";
import { chosenOwner, closedLibraryNotice, libraryPicker, startLibraryScreen } from "../library_choice.js";
import { hashOf } from "../router.js";
import { el, fill, setText } from "../ui/dom.js";
import { makeMessage } from "../ui/message.js";
import { arrayRows, makeTable } from "../ui/table.js";
import { datasetChanges, editableCells, recordCell, writebackSection } from "./dataset_writeback.js";

/// How many records one page of the records table holds.
export const kRecordsPageSize = 500;
/// How long a read of the records goes before their steps show they wait for it.
const kStepsShutAfterMs = 150;
/// How many history entries one read of the history asks for.
const kHistoryPageSize = 50;

function datasetHash(owner, id) {
  return hashOf("/datasets/" + encodeURIComponent(String(id)), { owner });
}

export function shownTime(text) {
  return typeof text === "string" ? text.replace("T", " ").replace(/\.\d+Z$|Z$/, " UTC") : "";
}

async function renderList(root, route, api, libraries) {
  const owner = chosenOwner(route, libraries);
  const message = makeMessage();
  const columns = [
    { key: "name", label: "Name", width: "minmax(12em, 2fr)", cell: (d) => el("a", { href: datasetHash(owner, d.datasetId) }, d.name) },
    { key: "recordCount", label: "Records", width: "8em" },
    { key: "fieldCount", label: "Fields", width: "6em" },
    { key: "binding", label: "Kept as", width: "8em", cell: (d) => d.binding?.mode ?? "" },
    { key: "lastImportAt", label: "Last import", width: "minmax(10em, 1fr)", cell: (d) => shownTime(d.lastImportAt) },
  ];
  const table = makeTable({ columns, source: arrayRows([]), label: "Datasets", height: "420px" });
  fill(root, libraryPicker(owner, libraries), message.element, table.element);
  let listed;
  try {
    listed = await api.get("/datasets", { owner, signal: route.signal });
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
    return;
  }
  if (route.signal?.aborted) return;
  table.element.dataset.count = String(listed.length);
  table.setSource(arrayRows(listed));
  if (listed.length === 0) message.success("This library has no datasets yet.");
}

// The records section: the table of the shown page, its place and the steps either way.
function recordsSection(api, owner, id, fields, signal, changes) {
  const message = makeMessage();
  const columns = [
    // Each column as wide as its values on the page shown, so that a number shows whole.
    { key: "__rowId", label: "Row", width: "fit" },
    ...fields.map((f) => ({ key: f.name, label: f.name, width: "fit", cell: recordCell(changes, f.name) })),
  ];
  const table = makeTable({ columns, source: arrayRows([]), label: "Records", height: "280px" });
  const place = el("span", { class: "records-place", role: "status" });
  const previous = el("button", { type: "button", class: "records-previous", disabled: true }, "Previous page");
  const next = el("button", { type: "button", class: "records-next", disabled: true }, "Next page");
  const pager = new RecordsPager(
    ({ cursor, manifestVersion, limit }) => {
      const query = { cursor: String(cursor), limit: String(limit) };
      if (manifestVersion !== null) query.manifestVersion = String(manifestVersion);
      return api.ndjsonBatches(`/datasets/${id}/records`, { owner, query, signal });
    },
    kRecordsPageSize,
  );

  function show() {
    const first = (pager.pageNumber - 1) * kRecordsPageSize;
    table.setSource(arrayRows(pager.rows));
    table.element.dataset.page = String(pager.pageNumber);
    setText(place, pager.rows.length === 0
      ? `Page ${pager.pageNumber}: no records`
      : `Page ${pager.pageNumber}: records ${first + 1}–${first + pager.rows.length}`);
    previous.disabled = !pager.hasPrevious;
    next.disabled = !pager.hasNext;
  }

  // The steps are shut while a read takes long enough to be seen. A page read in a few
  // milliseconds would only flash them, and drawing the flash holds up the page's answer; a step
  // asked while a read is under way waits for that read (the pager asks nothing twice).
  async function step(move) {
    const busy = setTimeout(() => {
      previous.disabled = true;
      next.disabled = true;
    }, kStepsShutAfterMs);
    try {
      await move();
      if (signal?.aborted) return;
      message.clear();
    } catch (e) {
      if (!signal?.aborted) message.error(e);
    } finally {
      clearTimeout(busy);
    }
    if (!signal?.aborted && pager.pageNumber > 0) show();
  }

  previous.addEventListener("click", () => step(() => pager.previous()));
  next.addEventListener("click", () => step(() => pager.next()));
  const element = el(
    "section",
    { class: "dataset-records", "aria-label": "Records" },
    el("h2", {}, "Records"),
    // The place line keeps one width, so that the steps stay where they are from page to page.
    el("div", { class: "toolbar" }, previous, el("span", { class: "records-place-box" }, place), next),
    message.element,
    table.element,
  );
  return { element, table, columns, first: () => step(() => pager.first()) };
}

const kRefreshFacts = [
  ["lastStatus", "Last status"],
  ["lastRunAt", "Last run"],
  ["lastRows", "Rows read"],
  ["lastMessage", "Message"],
  ["nextDueAt", "Next due"],
];

// The refresh section: the state as the program keeps it, and "Refresh now"; `run(line)` is the
// same refresh for another part of the screen, its outcome on `line`, telling whether it ran.
function refreshSection(owner, id, signal, afterRefresh) {
  const message = makeMessage();
  const facts = el("dl", { class: "refresh-state" });
  const button = el("button", { type: "button", class: "refresh-now" }, "Refresh now");
  const args = { workspaceId: Number(owner), datasetId: Number(id) };

  async function load() {
    try {
      const state = await invoke("library_refresh_status", args);
      if (signal?.aborted) return;
      const shown = kRefreshFacts.map(([key, label]) => {
        const value = state[key];
        const text = key.endsWith("At") ? shownTime(value) : value === null || value === undefined ? "" : String(value);
        return [el("dt", {}, label), el("dd", { dataset: { key } }, text === "" ? "—" : text)];
      });
      if (state.claim) shown.push([el("dt", {}, "Refreshing on"), el("dd", { dataset: { key: "claim" } }, state.claim.claimedBy)]);
      fill(facts, shown);
    } catch (e) {
      if (!signal?.aborted) message.error(e);
    }
  }

  async function run(line) {
    line.clear();
    try {
      const outcome = await invoke("library_refresh_run", { ...args, everything: false });
      if (signal?.aborted) return false;
      line.success(outcome.message);
      await Promise.all([load(), afterRefresh()]);
      return true;
    } catch (e) {
      if (!signal?.aborted) line.error(e);
      return false;
    }
  }

  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await run(message);
    } finally {
      button.disabled = false;
    }
  });
  const element = el(
    "section",
    { class: "dataset-refresh", "aria-label": "Refresh" },
    el("h2", {}, "Refresh"),
    facts,
    el("div", { class: "toolbar" }, button),
    message.element,
  );
  return { element, load, run: (line = message) => run(line) };
}

function historyRecordText(entry) {
  const record = entry.record ?? {};
  return Object.entries(record)
    .filter(([name]) => !name.startsWith("__"))
    .map(([name, value]) => `${name}: ${value === null ? "" : typeof value === "object" ? JSON.stringify(value) : String(value)}`)
    .join(", ");
}

function historyChangesText(entry) {
  return (entry.changes ?? []).map((c) => `${c.field}: ${JSON.stringify(c.from)} → ${JSON.stringify(c.to)}`).join(", ");
}

// The history section: replaced versions newest first, read on by "x-next-cursor".
function historySection(api, owner, id, signal) {
  const message = makeMessage();
  const columns = [
    { key: "at", label: "Replaced at", width: "13em", cell: (e) => shownTime(e.at) },
    { key: "record", label: "Row", width: "5em", cell: (e) => String(e.record?.__rowId ?? e.recordId ?? "") },
    { key: "version", label: "Version", width: "6em", cell: (e) => String(e.record?.__version ?? "") },
    { key: "values", label: "Values before", width: "minmax(14em, 3fr)", cell: (e) => (e.restricted ? historyChangesText(e) : historyRecordText(e)) },
    { key: "replacedBy", label: "Change", width: "minmax(6em, 1fr)", cell: (e) => e.replacedBy ?? e.operationId ?? "" },
    { key: "who", label: "By", width: "5em", cell: (e) => (e.who === undefined ? "" : String(e.who)) },
  ];
  const table = makeTable({ columns, source: arrayRows([]), label: "History", height: "200px" });
  const older = el("button", { type: "button", class: "history-older", hidden: true }, "Older changes");
  const reload = el("button", { type: "button", class: "history-reload" }, "Reload history");
  let entries = [];
  let cursor = null;

  async function read(from) {
    const query = { limit: String(kHistoryPageSize) };
    if (from !== null) query.cursor = from;
    const answer = await api.call("GET", `/datasets/${id}/history`, { owner, query, signal });
    return { items: Array.isArray(answer.value) ? answer.value : [], next: answer.headers.get("x-next-cursor") };
  }

  async function load(more) {
    older.disabled = true;
    reload.disabled = true;
    try {
      const page = await read(more ? cursor : null);
      if (signal?.aborted) return;
      entries = more ? entries.concat(page.items) : page.items;
      cursor = page.next;
      table.element.dataset.count = String(entries.length);
      table.setSource(arrayRows(entries));
      older.hidden = cursor === null;
      if (entries.length === 0) message.success("No record of this dataset has been changed.");
      else message.clear();
    } catch (e) {
      if (!signal?.aborted) message.error(e);
    } finally {
      older.disabled = false;
      reload.disabled = false;
    }
  }

  older.addEventListener("click", () => load(true));
  reload.addEventListener("click", () => load(false));
  const element = el(
    "section",
    { class: "dataset-history", "aria-label": "History" },
    el("h2", {}, "History"),
    el("div", { class: "toolbar" }, reload, older),
    message.element,
    table.element,
  );
  return { element, load: () => load(false) };
}

async function renderDataset(root, route, api, libraries) {
  const owner = chosenOwner(route, libraries);
  const id = route.params.id;
  const message = makeMessage();
  const title = el("h2", { class: "dataset-name" });
  fill(root, el("a", { href: hashOf("/datasets", { owner }), class: "back" }, "All datasets"), title, message.element);
  if (!/^\d+$/.test(id)) {
    message.error({ code: "notFound", message: `There is no dataset ${id}.` });
    return;
  }
  let described;
  try {
    described = await api.get(`/datasets/${id}`, { owner, signal: route.signal });
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
    return;
  }
  if (route.signal?.aborted) return;
  title.textContent = described.name ?? `Dataset ${id}`;
  const fields = Array.isArray(described.fields) ? described.fields : [];
  // What an update may change comes with the manifest; without one the records are only shown.
  const manifest = await api.get(`/datasets/${id}/manifest`, { owner, signal: route.signal }).catch(() => null);
  if (route.signal?.aborted) return;
  const changes = datasetChanges(fields, manifest);
  const records = recordsSection(api, owner, id, fields, route.signal, changes);
  const history = historySection(api, owner, id, route.signal);
  const refresh = refreshSection(owner, id, route.signal, () => Promise.all([records.first(), history.load()]));
  // A dataset whose rows come from a source can read them again once a write-back changed it.
  const hasSource = Boolean(manifest?.schema?.binding?.source);
  const writeback = writebackSection({
    owner,
    id,
    route,
    changes,
    refreshNow: hasSource ? (line) => refresh.run(line) : null,
    afterRun: async (progress) => {
      // A failed run wrote nothing to the dataset's rows: the edits stay to be sent again.
      if (progress !== null && progress.status !== "failed") changes.clear();
      writeback.changed();
      if (progress === null || progress.status === "failed") records.table.refresh();
      else await Promise.all([records.first(), history.load()]);
    },
  });
  editableCells(records.table, records.columns, changes, { edited: () => writeback.changed(), refused: (e) => writeback.refused(e) });
  root.append(records.element, writeback.element, refresh.element, history.element);
  const run = Number(route.query.get("run"));
  if (Number.isSafeInteger(run) && run > 0) writeback.resume(run);
  await Promise.all([records.first(), refresh.load(), history.load()]);
}

/// Draws a screen of a library's items for `route` into `root`: `one(root, route, api, libraries)`
/// when the route names an item ("id"), else `list` with the same arguments. The API that cannot
/// be reached is shown on the screen's message line, and a library that is not open is said to be
/// so, with its "Open library".
export async function renderLibraryScreen(root, route, { one, list }) {
  const start = await startLibraryScreen(root, route);
  if (start === null) return;
  if (start.closed !== null) {
    // The list and each item alike: nothing of a library that is not open can be read.
    fill(root, libraryPicker(start.owner, start.libraries, "/" + route.path.split("/")[1]), closedLibraryNotice(start.closed));
    return;
  }
  if (route.params.id !== undefined) await one(root, route, start.api, start.libraries);
  else await list(root, route, start.api, start.libraries);
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export function render(root, route) {
  return renderLibraryScreen(root, route, { one: renderDataset, list: renderList });
}
