// The screen "Query Workbench": one query tab. It opens a session of the local API's Workbench
// (query_session.js: kept alive while the screen is open and deleted when the screen goes); "Run"
// posts the editor's script to "/query" and shows the run's events as they stream, each result set
// in a table of its own; "Cancel" asks the session to stop its script; an error places
// the editor's selection on its range and shows its line beside the editor. A source read of a
// saved connection (`query_read`) fills a table the same way from its batches.
//
// The route's query: "owner" the library (else chosen as library_choice.js does);
// "fromAsk", the question another window handed over with "Open in a window" (ask_handoff.js):
// its script fills the editor; "side": "local" for a library of this computer. A window opened
// for a question without it belongs to a workspace in the cloud, and runs there through the
// program's cloud proxy.

import { connectCloudApi } from "../api.js";
import { handAsk, newAskId, takeAsk } from "../ask_handoff.js";
import { channel, eventsReady, invoke } from "../ipc.js";
import { closedLibraryNotice, libraryPicker, startLibraryScreen } from "../library_choice.js";
import { qvqlTokens } from "../qvql_tokens.js";
import { openQuerySession } from "../query_session.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { arrayRows, makeTable } from "../ui/table.js";
import { RunModel, errorRange, resultsText, rowsText, runValueBatches } from "../workbench_run.js";

/// The run errors of a run stopped on purpose.
const kCancelledCode = 50008;

const kStartText = "SELECT [region], SUM([amount]) AS [total]\nFROM [Regions]\nGROUP BY [region]\nORDER BY [region]";

function countText(n) {
  return Number(n).toLocaleString("en-US");
}

// The editor: a textarea over a layer that colours the same text, with the line numbers beside.
// The textarea's own text is transparent, so the caret and selection are the textarea's and the
// colours the layer's; both scroll together.
function makeEditor(text) {
  const area = el("textarea", {
    class: "editor-text",
    spellcheck: "false",
    autocomplete: "off",
    "aria-label": "Script",
    wrap: "off",
    value: text,
  });
  const layer = el("pre", { class: "editor-layer", "aria-hidden": "true" });
  const gutter = el("pre", { class: "editor-gutter", "aria-hidden": "true" });
  const element = el("div", { class: "editor" }, gutter, el("div", { class: "editor-pane" }, layer, area));
  let lines = 0;

  function paint() {
    const value = area.value;
    const pieces = qvqlTokens(value);
    // A last line feed needs a line under it in the layer as in the textarea.
    fill(layer, pieces.map((p) => (p.kind === "plain" ? p.text : el("span", { class: `tok-${p.kind}` }, p.text))), "\n");
    const count = value.split("\n").length;
    if (count !== lines) {
      lines = count;
      gutter.textContent = Array.from({ length: count }, (_, i) => String(i + 1)).join("\n") + "\n";
    }
    follow();
  }

  function follow() {
    layer.scrollTop = area.scrollTop;
    layer.scrollLeft = area.scrollLeft;
    gutter.scrollTop = area.scrollTop;
  }

  area.addEventListener("input", paint);
  area.addEventListener("scroll", follow, { passive: true });
  paint();
  return {
    element,
    area,
    text: () => area.value,
    set(value) {
      area.value = value;
      paint();
    },
    /// Selects [start, end) and brings it into view.
    select(start, end) {
      area.focus();
      area.setSelectionRange(start, end);
      const line = area.value.slice(0, start).split("\n").length - 1;
      const height = parseFloat(getComputedStyle(area).lineHeight) || 20;
      const top = line * height;
      if (top < area.scrollTop || top > area.scrollTop + area.clientHeight - height) area.scrollTop = Math.max(0, top - height);
      follow();
    },
  };
}

// One result set's section: its caption with the count so far and the table of its rows.
function resultSection(caption, columns) {
  const count = el("span", { class: "workbench-count" }, "0 rows");
  const table = makeTable({
    columns: columns.map((c, i) => ({ key: i, label: c.name, width: "minmax(7em, 1fr)" })),
    source: arrayRows([]),
    label: caption,
    height: "240px",
  });
  const element = el("section", { class: "workbench-result" }, el("h2", {}, caption, " ", count), table.element);
  table.element.dataset.rows = "0";
  return { element, table, count };
}

// One line of a plan node: what it does, on what, and the rows it took and gave.
function planLine(node) {
  const rows = node.rowsIn === null || node.rowsIn === undefined
    ? rowsText(node.rowsOut)
    : `${countText(node.rowsIn)} → ${countText(node.rowsOut)} rows`;
  const scan = node.scan ? `, ${countText(node.scan.chunksRead)} of ${countText(node.scan.chunksTotal)} chunks read` : "";
  return `${node.op}: ${node.detail} (${rows}${scan})`;
}

function planTree(node) {
  return el(
    "li",
    { dataset: { op: node.op } },
    planLine(node),
    Array.isArray(node.notes) && node.notes.length > 0 ? el("ul", { class: "plan-notes" }, node.notes.map((n) => el("li", {}, String(n)))) : null,
    Array.isArray(node.children) && node.children.length > 0 ? el("ul", {}, node.children.map(planTree)) : null,
  );
}

// A statement's plan, its nodes nested as they feed each other.
function planSection(event) {
  return el(
    "details",
    { class: "workbench-plan", open: true, dataset: { set: String(event.set) } },
    el("summary", {}, "Plan"),
    el("ul", {}, planTree(event.plan)),
  );
}

// Where the screen's scripts run: the local API in a library of this computer, or for a question
// of a cloud workspace the cloud's API through the proxy (null when this desktop has no cloud).
async function workbenchStart(root, route) {
  const fromAsk = route.query.get("fromAsk");
  const cloud = fromAsk !== null && route.query.get("side") !== "local";
  if (!cloud) {
    const start = await startLibraryScreen(root, route);
    return start === null ? null : { ...start, cloud };
  }
  const message = makeMessage();
  const owner = route.query.get("owner") ?? "";
  root.append(message.element);
  let api;
  try {
    api = await connectCloudApi();
  } catch (e) {
    message.error(e);
    return null;
  }
  if (api === null) {
    message.error({ code: "cloud", message: "This question belongs to a workspace in the cloud, and this desktop works without the cloud services." });
    return null;
  }
  if (!/^\d+$/.test(owner)) {
    message.error({ code: "cloud", message: "The question names no workspace to run in." });
    return null;
  }
  message.element.remove();
  return { api, owner, message, cloud };
}

// The screen's own elements, the editor holding `handed` (the script another window gave) or a
// first example.
function workbenchView({ owner, fromAsk, handed, cloud, message }) {
  const editor = makeEditor(handed ?? kStartText);
  const runButton = el("button", { type: "button", class: "workbench-run" }, "Run");
  const cancelButton = el("button", { type: "button", class: "workbench-cancel", disabled: true }, "Cancel");
  const windowButton = el("button", { type: "button", class: "workbench-window" }, "Open in a window");
  const status = el("span", { class: "workbench-status", role: "status" });
  const withPlan = field({ name: "includePlan", label: "Show plans", type: "checkbox" });
  const errorBox = el("aside", { class: "workbench-error", hidden: true, "aria-live": "polite" });
  const messages = el("ul", { class: "workbench-messages" });
  const results = el("div", { class: "workbench-results" });
  const screen = el(
    "div",
    {
      class: "workbench",
      dataset: { owner, fromAsk: fromAsk ?? undefined, side: cloud ? "cloud" : "local", handed: handed === null ? undefined : "true" },
    },
    el("div", { class: "toolbar" }, runButton, cancelButton, withPlan.element, windowButton, status),
    message.element,
    el("div", { class: "workbench-top" }, editor.element, errorBox),
    messages,
    results,
  );
  return { screen, editor, runButton, cancelButton, windowButton, status, withPlan, errorBox, messages, results, message };
}

// The tab's session, pinged while it is open and deleted as the screen ends; one the API no
// longer knows is closed and another opened in its place.
function workbenchSession(api, owner, route, screen) {
  let session = null;
  const tab = {
    id: null,
    async open() {
      session?.close();
      session = await openQuerySession(api, owner, route.signal);
      tab.id = session.id;
      screen.dataset.session = tab.id;
      return tab.id;
    },
    async post(body, signal) {
      try {
        return await api.stream("POST", "/query", { owner, body: { sessionId: tab.id, ...body }, signal });
      } catch (e) {
        // A session the API no longer knows (it expired while the tab slept): open another once.
        if (e?.status !== 404 || e?.code !== "notFound") throw e;
        await tab.open();
        return await api.stream("POST", "/query", { owner, body: { sessionId: tab.id, ...body }, signal });
      }
    },
  };
  return tab;
}

// Tables take their new rows once a frame, however many lines a chunk held: gives the function
// that marks a section to draw, at once when `now`.
function frameRedraw() {
  let drawing = new Set();
  let frame = 0;
  function drawNow() {
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
    const sections = drawing;
    drawing = new Set();
    for (const s of sections) {
      s.table.refresh();
      const n = s.table.source.rows.length;
      s.table.element.dataset.rows = String(n);
      s.count.textContent = rowsText(n);
    }
  }
  return function redraw(section, now = false) {
    drawing.add(section);
    if (now) drawNow();
    else if (frame === 0) frame = requestAnimationFrame(drawNow);
  };
}

function showError(view, event) {
  const { errorBox, editor } = view;
  const range = errorRange(event, editor.text());
  fill(
    errorBox,
    el("h2", {}, "Error"),
    el("p", { class: "workbench-error-where" }, el("code", { class: "message-code" }, String(event.code)), ` Line ${event.line}`),
    el("p", { class: "workbench-error-text" }, event.text),
  );
  errorBox.dataset.code = String(event.code);
  errorBox.dataset.line = String(event.line);
  errorBox.hidden = false;
  if (range !== null) editor.select(range.start, range.end);
}

function clearRun(view) {
  const { results, messages, errorBox, message } = view;
  fill(results);
  fill(messages);
  fill(errorBox);
  errorBox.hidden = true;
  delete errorBox.dataset.code;
  delete errorBox.dataset.line;
  message.clear();
}

// Cancel is offered once the run's answer has come: before that no script runs in the session
// yet, and a cancel would stop nothing.
function setRunning(view, on) {
  view.runButton.disabled = on;
  view.cancelButton.disabled = true;
  view.screen.dataset.running = on ? "true" : "false";
  if (on) delete view.screen.dataset.outcome;
}

// The sections of a model's results as they start: rows land in the section's own array.
function hooksFor(view, redraw, sections) {
  return {
    resultStart(result) {
      const section = resultSection(`Result ${result.set}`, result.columns);
      section.table.setSource(arrayRows(result.rows));
      section.element.dataset.set = String(result.set);
      sections.set(result, section);
      view.results.append(section.element);
    },
    resultEnd(result) {
      const section = sections.get(result);
      if (!section) return;
      section.element.dataset.rowCount = String(result.rowCount);
      if (result.truncated) section.element.dataset.truncated = "true";
      redraw(section);
    },
    message(text) {
      view.messages.append(el("li", {}, text));
    },
    // In the stream's order: a plan follows the result of its statement, if it gave one.
    plan(event) {
      view.results.append(planSection(event));
    },
    error: (event) => showError(view, event),
  };
}

// The status line's word on a run that reached its end.
function runOutcome(model) {
  const elapsed = model.done.elapsedMs;
  const cancelled = model.errors.some((e) => e.code === kCancelledCode);
  const failed = model.errors.length > 0;
  const text = cancelled
    ? `Cancelled after ${elapsed} ms`
    : failed
      ? `Stopped by an error after ${elapsed} ms`
      : `Done in ${elapsed} ms${model.results.length === 0 ? "" : `: ${resultsText(model)}`}`;
  return { text, outcome: cancelled ? "cancelled" : failed ? "error" : "done" };
}

// Runs the editor's script once; `runs.running` holds the run under way, so that a second Run
// waits for it and a Cancel or the screen's end can stop it.
async function runScript({ view, session, redraw, route, runs }) {
  if (runs.running) return;
  const { screen, status, cancelButton, message } = view;
  clearRun(view);
  const controller = new AbortController();
  runs.running = { controller };
  setRunning(view, true);
  status.textContent = "Running…";
  const sections = new Map();
  const model = new RunModel({});
  model.hooks = hooksFor(view, redraw, sections);
  const started = performance.now();
  try {
    const stream = await session.post({ text: view.editor.text(), includePlan: view.withPlan.read() }, controller.signal);
    cancelButton.disabled = false;
    for await (const values of runValueBatches(stream)) {
      model.take(values);
      if (model.open) {
        const section = sections.get(model.open);
        if (section) redraw(section);
      }
    }
    for (const section of sections.values()) redraw(section, true);
    if (model.done === null) throw new Error("the run's stream ended before its end");
    const { text, outcome } = runOutcome(model);
    status.textContent = text;
    screen.dataset.outcome = outcome;
  } catch (e) {
    if (route.signal?.aborted) return;
    status.textContent = "";
    screen.dataset.outcome = "failed";
    message.error(e);
  } finally {
    screen.dataset.lastRunMs = String(Math.round(performance.now() - started));
    runs.running = null;
    if (!route.signal?.aborted) setRunning(view, false);
  }
}

async function cancelRun({ view, session, api, owner, runs }) {
  if (!runs.running || session.id === null) return;
  view.cancelButton.disabled = true;
  view.status.textContent = "Cancelling…";
  try {
    await api.post(`/query/sessions/${encodeURIComponent(session.id)}/cancel`, undefined, { owner });
  } catch (e) {
    view.message.error(e);
    if (runs.running) view.cancelButton.disabled = false;
  }
}

// The script goes to a Workbench window of its own, in the same library or workspace.
async function openWindow({ view, owner, cloud }) {
  const { message } = view;
  message.clear();
  const ask = newAskId();
  if (!handAsk(ask, view.editor.text())) {
    message.error({ code: "window", message: "The script couldn't be kept for the new window." });
    return;
  }
  try {
    await invoke("window_open_workbench", { ask, workspaceId: Number(owner), library: !cloud });
  } catch (e) {
    takeAsk(ask);
    message.error(e);
  }
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export async function render(root, route) {
  const start = await workbenchStart(root, route);
  if (start === null || route.signal?.aborted) return;
  if (start.closed) {
    // Its scripts would read the datasets of a library that is not open, and find none.
    fill(root, libraryPicker(start.owner, start.libraries, "/account/workbench"), closedLibraryNotice(start.closed, "datasets"));
    return;
  }
  const { api, owner, message, cloud } = start;
  const fromAsk = route.query.get("fromAsk");
  const handed = fromAsk === null ? null : takeAsk(fromAsk);
  const view = workbenchView({ owner, fromAsk, handed, cloud, message });
  fill(root, view.screen);

  const session = workbenchSession(api, owner, route, view.screen);
  const runs = { running: null };
  route.signal?.addEventListener("abort", () => runs.running?.controller.abort(), { once: true });

  try {
    await session.open();
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
    view.runButton.disabled = true;
    return;
  }

  const redraw = frameRedraw();
  const tab = { view, session, redraw, route, runs, api, owner, cloud };
  const run = () => runScript(tab);
  view.runButton.addEventListener("click", run);
  view.cancelButton.addEventListener("click", () => cancelRun(tab));
  view.windowButton.addEventListener("click", () => openWindow(tab));
  view.editor.area.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === "Enter") {
      event.preventDefault();
      run();
    }
  });
  // A read of a connection is this computer's, never a cloud workspace's.
  if (!cloud) {
    view.screen.append(sourceReadPanel(api, owner, route, { results: view.results, clearRun: () => clearRun(view), redraw, status: view.status }));
  }
}

// "Read from a connection": a saved connection's table or view read through `query_read`, its
// batches of rows filling one table as they come.
function sourceReadPanel(api, owner, route, { results, clearRun, redraw, status }) {
  const message = makeMessage();
  const connection = field({ name: "connection", label: "Connection", type: "select", options: [] });
  const object = field({ name: "object", label: "Table or view", placeholder: "public.sales", autocomplete: "off" });
  const columns = field({ name: "columns", label: "Columns", placeholder: "all columns", autocomplete: "off" });
  const readButton = el("button", { type: "button", class: "source-read" }, "Read");
  let records = [];

  async function load() {
    try {
      records = await api.get("/desktop/connections", { owner, signal: route.signal });
      fill(connection.control, records.map((r) => el("option", { value: r.connectionId }, `${r.name} (${r.connectionId})`)));
    } catch (e) {
      if (!route.signal?.aborted) message.error(e);
    }
  }

  async function read() {
    const record = records.find((r) => r.connectionId === connection.read());
    if (!record) {
      message.error({ code: "invalid", message: "Choose a saved connection first." });
      return;
    }
    const { etag: _etag, ...saved } = record;
    readButton.disabled = true;
    clearRun();
    status.textContent = "Reading…";
    const name = object.read().trim();
    let section = null;
    let rows = [];
    let names = columns.read().split(",").map((c) => c.trim()).filter((c) => c !== "");
    let lastCame;
    const last = new Promise((resolve) => { lastCame = resolve; });
    const batches = channel((batch) => {
      if (section === null && batch.ndjson !== "") {
        if (names.length === 0) names = Object.keys(JSON.parse(batch.ndjson.slice(0, batch.ndjson.indexOf("\n"))));
        section = resultSection(`Read of ${name}`, names.map((n) => ({ name: n })));
        section.table.setSource(arrayRows(rows));
        section.element.classList.add("workbench-read");
        results.append(section.element);
      }
      if (section !== null) {
        for (const record of batch.ndjson.split("\n")) {
          if (record === "") continue;
          const value = JSON.parse(record);
          rows.push(names.map((n) => value[n] ?? null));
        }
        redraw(section);
      }
      if (batch.done) {
        if (section !== null) {
          redraw(section, true);
          section.element.dataset.rowCount = String(batch.rows);
        }
        lastCame(batch);
      }
    });
    try {
      await eventsReady();
      const summary = await invoke("query_read", {
        read: { connection: saved, query: { object: { name, type: "table" }, columns: names } },
        onRows: batches,
      });
      await last;
      status.textContent = `Read ${rowsText(summary.rows)} in ${summary.durationMs ?? 0} ms`;
      message.clear();
    } catch (e) {
      status.textContent = "";
      message.error(e);
    } finally {
      batches.close();
      readButton.disabled = false;
    }
  }

  readButton.addEventListener("click", read);
  load();
  return el(
    "details",
    { class: "workbench-source" },
    el("summary", {}, "Read from a connection"),
    el("div", { class: "toolbar" }, connection.element, object.element, columns.element, readButton),
    message.element,
  );
}
