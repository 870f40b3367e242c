// The screen "Reports": a library's reports (GET "/reports"), and one report drawn from its
// definition: each page's visuals and the print layout's chart boxes and tables, their rows from
// QVQL run in a query session of the screen's own. The visuals of the pages can be edited; "Save"
// stores the definition under the report's edit lock; "Print" prints the window (the print style
// leaves the drawing alone); "Download report file" writes the saved report's file where the person
// chooses; "Public link" is offered only where a web home serves it, else the screen says why not;
// and the open report is followed over the API's socket so that a save made
// elsewhere offers "Reload".

import { pathHeader, reportFileName } from "../documents.js";
import { invoke } from "../ipc.js";
import { chosenOwner, libraryPicker } from "../library_choice.js";
import { openQuerySession } from "../query_session.js";
import { drawChart } from "../report_chart.js";
import {
  bindDatasets,
  firstPage,
  kAggregates,
  kVisualRowLimit,
  kVisualTypes,
  newDefinition,
  newVisual,
  pageVisuals,
  printPieces,
  printTableQuery,
  publicLinkHome,
  readVisual,
  valueLabel,
  visualQuery,
  writeVisual,
} from "../report_model.js";
import { hashOf } from "../router.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { busyAction, makeMessage } from "../ui/message.js";
import { arrayRows, makeTable } from "../ui/table.js";
import { renderLibraryScreen, shownTime } from "./datasets.js";

const kNewReport = "new";
/// How often a followed report's version is asked for over the socket.
const kHeartbeatMs = 60_000;
const kTypeNames = { bar: "Bar chart", line: "Line chart", table: "Table" };

function reportHash(owner, id) {
  return hashOf("/reports/" + encodeURIComponent(String(id)), { owner });
}

// A table shows a number whole, as the query gave it; only a chart's axis rounds.
function cellText(value) {
  if (value === null || value === undefined) return "";
  return String(value);
}

async function renderList(root, route, api, libraries) {
  const owner = chosenOwner(route, libraries);
  const message = makeMessage();
  const columns = [
    { key: "name", label: "Name", width: "minmax(12em, 2fr)", cell: (r) => el("a", { href: reportHash(owner, r.reportId) }, r.name) },
    { key: "kind", label: "Kind", width: "8em" },
    { key: "version", label: "Version", width: "6em" },
    { key: "updatedAt", label: "Saved", width: "minmax(10em, 1fr)", cell: (r) => shownTime(r.updatedAt) },
  ];
  const table = makeTable({ columns, source: arrayRows([]), label: "Reports", height: "420px" });
  const create = el("a", { class: "button-link report-new", href: reportHash(owner, kNewReport) }, "New report");
  fill(root, el("div", { class: "toolbar" }, libraryPicker(owner, libraries, "/reports"), create), message.element, table.element);
  let listed;
  try {
    listed = await api.get("/reports", { signal: route.signal });
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
    return;
  }
  if (route.signal?.aborted) return;
  const mine = (Array.isArray(listed) ? listed : []).filter((r) => String(r.ownerId) === owner);
  table.element.dataset.count = String(mine.length);
  table.setSource(arrayRows(mine));
  if (mine.length === 0) message.success("This library has no reports yet.");
}

// The library's datasets by name, and each one's fields once asked.
function datasetCatalog(api, owner, signal) {
  let listed = null;
  const fields = new Map();
  return {
    async list() {
      listed ??= api.get("/datasets", { owner, signal }).then((d) => (Array.isArray(d) ? d : []));
      return listed;
    },
    async fieldsOf(name) {
      const found = (await this.list()).find((d) => d.name === name);
      if (found === undefined) return [];
      if (!fields.has(found.datasetId)) {
        fields.set(found.datasetId, api.get(`/datasets/${found.datasetId}`, { owner, signal }).then((d) => (Array.isArray(d.fields) ? d.fields : [])));
      }
      return fields.get(found.datasetId);
    },
  };
}

function select(name, options, value, onChange) {
  const control = el(
    "select",
    { name, on: { change: () => onChange(control.value) } },
    options.map((o) => el("option", { value: o.value, selected: o.value === value }, o.label)),
  );
  return control;
}

function labelled(caption, control) {
  return el("label", { class: "field" }, el("span", { class: "field-label" }, caption), control);
}

// The drawing of one visual's rows: a chart of its values by its category, or a table.
function drawRows(shown, result) {
  const hasDimension = shown.dimension !== null;
  if (shown.visualType === "table") {
    const heads = [...(hasDimension ? [shown.dimension] : []), ...shown.values.map(valueLabel)];
    return el(
      "table",
      { class: ["grid", "report-table"] },
      el("thead", {}, el("tr", {}, heads.map((h) => el("th", { scope: "col" }, h)))),
      el("tbody", {}, result.rows.map((row) => el("tr", {}, heads.map((_, i) => el("td", {}, cellText(row[i])))))),
    );
  }
  if (shown.values.length === 0) throw Object.assign(new Error("Choose a value for the chart to draw."), { code: "visual" });
  const number = (cell) => (typeof cell === "number" ? cell : null);
  const labels = shown.values.map(valueLabel);
  // By a category each value is a series over the categories; without one, each value is a
  // category of its own.
  if (!hasDimension) {
    const row = result.rows[0] ?? [];
    return drawChart(shown.visualType, labels, [{ label: labels.join(", "), values: labels.map((_, j) => number(row[j])) }], labels.join(", "));
  }
  const categories = result.rows.map((row) => cellText(row[0]));
  const series = labels.map((label, j) => ({ label, values: result.rows.map((row) => number(row[1 + j])) }));
  return drawChart(shown.visualType, categories, series, `${labels.join(", ")} by ${shown.dimension}`);
}

function drawTableRows(table, result) {
  return el(
    "table",
    { class: ["grid", "report-table"] },
    el("thead", {}, el("tr", {}, table.fields.map((f) => el("th", { scope: "col" }, f)))),
    el("tbody", {}, result.rows.map((row) => el("tr", {}, table.fields.map((_, i) => el("td", {}, cellText(row[i])))))),
  );
}

// Draws one piece into `area` from the rows `rowsOf` gives for `query`; a newer draw of the same
// area wins.
async function drawRowsInto(area, rowsOf, query, draw, signal) {
  const turn = String(Number(area.dataset.turn ?? "0") + 1);
  area.dataset.turn = turn;
  area.dataset.state = "drawing";
  const note = makeMessage();
  try {
    const result = await rowsOf(query());
    if (signal?.aborted || area.dataset.turn !== turn) return;
    fill(area, draw(result), result.truncated ? el("p", { class: "note" }, `Only the first ${kVisualRowLimit} rows are shown.`) : null);
    area.dataset.state = "drawn";
  } catch (e) {
    if (signal?.aborted || area.dataset.turn !== turn) return;
    note.error(e);
    fill(area, note.element);
    area.dataset.state = "failed";
  }
}

// The editor of one visual: its dataset (from `catalog`), type, category and values.
async function visualEditor(catalog, visual, onChange, onRemove) {
  const shown = readVisual(visual);
  const datasets = await catalog.list().catch(() => []);
  const fields = shown.datasetName === "" ? [] : await catalog.fieldsOf(shown.datasetName).catch(() => []);
  const names = datasets.map((d) => d.name);
  if (shown.datasetName !== "" && !names.includes(shown.datasetName)) names.unshift(shown.datasetName);
  const fieldOptions = fields.map((f) => ({ value: f.name, label: f.name }));
  const keep = (value, options) => (options.some((o) => o.value === value) ? options : [{ value, label: value }, ...options]);
  const change = (edit) => {
    edit(shown);
    writeVisual(visual, shown);
    onChange();
  };
  const values = shown.values.map((value, i) =>
    el(
      "div",
      { class: "visual-value" },
      select("field", keep(value.field, fieldOptions), value.field, (v) => change((s) => (s.values[i].field = v))),
      select("aggregate", keep(value.aggregate, Object.keys(kAggregates).map((a) => ({ value: a, label: a }))), value.aggregate, (v) =>
        change((s) => (s.values[i].aggregate = v))),
      el("button", { type: "button", class: "visual-value-remove", on: { click: () => change((s) => s.values.splice(i, 1)) } }, "Remove"),
    ),
  );
  const numberField = fields.find((f) => f.type === "number") ?? fields[0];
  return el(
    "div",
    { class: "visual-editor" },
    labelled("Dataset", select("datasetName", keep(shown.datasetName, names.map((n) => ({ value: n, label: n }))), shown.datasetName, (v) =>
      change((s) => {
        s.datasetName = v;
        s.dimension = null;
        s.values = [];
      }))),
    labelled("Type", select("visualType", keep(shown.visualType, kVisualTypes.map((t) => ({ value: t, label: kTypeNames[t] }))), shown.visualType, (v) =>
      change((s) => (s.visualType = v)))),
    labelled("Category", select("dimension", [{ value: "", label: "(none)" }, ...keep(shown.dimension ?? "", fieldOptions).filter((o) => o.value !== "")], shown.dimension ?? "", (v) =>
      change((s) => (s.dimension = v === "" ? null : v)))),
    el("div", { class: "visual-values" }, el("span", { class: "field-label" }, "Values"), values),
    el(
      "div",
      { class: "toolbar" },
      el("button", { type: "button", class: "visual-value-add", disabled: fields.length === 0, on: { click: () => change((s) => s.values.push({ field: numberField.name, aggregate: "sum" })) } }, "Add value"),
      el("button", { type: "button", class: "visual-remove", on: { click: onRemove } }, "Remove visual"),
    ),
  );
}

// Follows the report over the socket, telling `heard` of every version saved elsewhere: its news
// as it comes, and the version a heartbeat answers.
async function followReport({ api, owner, signal, message, root }, report, heard) {
  let socket;
  try {
    socket = await api.socket({ owner });
  } catch (e) {
    if (!signal?.aborted) message.error(e);
    return;
  }
  if (signal?.aborted) {
    socket.close();
    return;
  }
  // A heartbeat now and then answers the report's current version, so a change whose news was
  // lost is still noticed; the server asks for one at once when it lost news ("resync").
  const beat = () => socket.send(JSON.stringify({ heartbeat: true }));
  const beating = setInterval(beat, kHeartbeatMs);
  signal?.addEventListener("abort", () => socket.close(), { once: true });
  socket.addEventListener("close", () => {
    clearInterval(beating);
    if (!signal?.aborted) message.error({ code: "socket", message: "The socket closed: saves made elsewhere are no longer noticed." });
  });
  const ours = (item) => item?.reportId === report.id && String(item.ownerId) === owner;
  socket.addEventListener("message", (event) => {
    let news;
    try {
      news = JSON.parse(event.data);
    } catch {
      return;
    }
    if (ours(news?.definitionChanged)) heard(news.definitionChanged.version);
    else if (news?.resync !== undefined) beat();
    else if (Array.isArray(news?.heartbeatAck?.reports)) {
      const current = news.heartbeatAck.reports.find(ours);
      if (current !== undefined) heard(current.version);
    }
  });
  socket.send(JSON.stringify({ subscribe: { reportId: report.id, ownerId: Number(owner) } }));
  root.dataset.following = String(report.id);
}

// The report's pages, each visual with its editor, and its print layout, drawn into `pages` and
// `print` from `report.definition`; gives the function that draws them all again.
function reportDrawing({ report, catalog, signal, drawInto, name, title, pages, print }) {
  function visualSection(page, index, visual) {
    const section = el("section", { class: "report-visual", dataset: { page: String(page), index: String(index) } });
    const heading = el("h3", {});
    const area = el("div", { class: "visual-drawing" });
    const editing = el("div", {});
    const redraw = () => {
      const shown = readVisual(visual);
      heading.textContent = `${kTypeNames[shown.visualType] ?? shown.visualType}${shown.datasetName === "" ? "" : ` of ${shown.datasetName}`}`;
      section.dataset.type = shown.visualType;
      section.dataset.dataset = shown.datasetName;
      drawInto(area, () => visualQuery(shown), (result) => drawRows(shown, result));
    };
    const edit = async () => {
      const editor = await visualEditor(
        catalog,
        visual,
        () => {
          redraw();
          edit();
        },
        () => {
          report.definition.pages[page].visuals.splice(index, 1);
          drawAll();
        },
      );
      if (!signal?.aborted) fill(editing, editor);
    };
    section.append(heading, area, editing);
    redraw();
    edit();
    return section;
  }

  function drawPrint() {
    const pieces = printPieces(report.definition);
    if (pieces.length === 0) {
      fill(print);
      print.hidden = true;
      return;
    }
    print.hidden = false;
    fill(
      print,
      el("h2", {}, "Print layout"),
      pieces.map((piece) => {
        const area = el("div", { class: "visual-drawing" });
        const item = el("div", { class: ["print-piece", `print-${piece.kind}`], dataset: { place: piece.place, depth: String(piece.depth) }, style: { marginLeft: `${piece.depth * 16}px` } }, area);
        if (piece.kind === "chart") {
          const shown = readVisual(piece.visual);
          item.dataset.dataset = shown.datasetName;
          drawInto(area, () => visualQuery(shown), (result) => drawRows(shown, result));
        } else {
          item.dataset.dataset = piece.table.datasetName;
          drawInto(area, () => printTableQuery(piece.table), (result) => drawTableRows(piece.table, result));
        }
        return item;
      }),
    );
  }

  function drawAll() {
    name.value = typeof report.definition.reportName === "string" ? report.definition.reportName : "";
    title.textContent = name.value;
    const visuals = pageVisuals(report.definition);
    const byPage = new Map();
    for (const found of visuals) {
      if (!byPage.has(found.page)) byPage.set(found.page, []);
      byPage.get(found.page).push(found);
    }
    const pageList = Array.isArray(report.definition.pages) ? report.definition.pages : [];
    fill(
      pages,
      pageList.map((page, p) =>
        el(
          "section",
          { class: "report-page", dataset: { page: String(p) } },
          el("h2", {}, typeof page?.name === "string" && page.name !== "" ? page.name : `Page ${p + 1}`),
          (byPage.get(p) ?? []).map((found) => visualSection(found.page, found.index, found.visual)),
          (byPage.get(p) ?? []).length === 0 ? el("p", { class: "note" }, "This page has no visuals yet.") : null,
        ),
      ),
    );
    drawPrint();
  }

  return drawAll;
}

// The report's toolbar, its notes and where its pages and print layout are drawn, appended to
// `root`; "Public link" only where a web home serves it, else the note of why not.
function reportView(root, api) {
  const title = el("h2", { class: "report-title" });
  const name = el("input", { class: "report-name", name: "reportName" });
  const addVisual = el("button", { type: "button", class: "report-add-visual" }, "Add visual");
  const save = el("button", { type: "button", class: "report-save" }, "Save");
  const printButton = el("button", { type: "button", class: "report-print-button" }, "Print");
  const download = el("button", { type: "button", class: "report-download" }, "Download report file");
  // The reports of this screen are a library's on this computer.
  const linkHome = publicLinkHome(api.info, "library");
  const publish = linkHome.address ? el("button", { type: "button", class: "report-public" }, "Public link") : null;
  const link = el("p", { class: "report-link", hidden: true });
  const noLink = linkHome.why ? el("p", { class: "note report-public-why" }, linkHome.why) : null;
  const reload = el("button", { type: "button", class: "report-reload" }, "Reload");
  const changed = el("p", { class: "report-changed", role: "status", hidden: true }, "This report was saved elsewhere since it was opened. ", reload);
  const pages = el("div", { class: "report-pages" });
  const print = el("section", { class: "report-print", "aria-label": "Print layout" });
  root.append(
    title,
    el("div", { class: "toolbar report-toolbar" }, labelled("Report name", name), addVisual, save, printButton, download, publish),
    noLink,
    changed,
    link,
    pages,
    print,
  );
  return { title, name, addVisual, save, printButton, download, linkHome, publish, link, reload, changed, pages, print };
}

// The rows of a query, run in a session the screen opens on first use; one whose opening failed
// is opened again on the next.
function sessionRows(api, owner, signal) {
  let session = null;
  const querySession = () => (session ??= openQuerySession(api, owner, signal).catch((e) => {
    session = null;
    throw e;
  }));
  return async (text) => (await querySession()).run(text, { maxRows: kVisualRowLimit });
}

// Whether the report has been saved; else `refusal` is shown, for what only a saved one has.
function isSaved({ report, message }, refusal) {
  if (report.id !== 0) return true;
  message.error({ code: "unsaved", message: refusal });
  return false;
}

// Saves the definition, a stored report's under its edit lock, which goes whatever the save
// answered; a new report's address names it from then on.
async function saveReport(shown) {
  const { report, view, message, catalog, api, owner, signal, news, root } = shown;
  message.clear();
  news.saving = true;
  const created = report.id === 0;
  const saving = async () => {
    report.definition.reportName = view.name.value;
    bindDatasets(report.definition, await catalog.list());
    let saved;
    if (created) {
      saved = await api.put("/reports/0", { definition: report.definition }, { owner, signal });
    } else {
      const path = `/reports/${report.id}`;
      await api.post(path + "/lock", undefined, { owner, signal });
      try {
        saved = await api.put(path, { definition: report.definition, editedFromVersion: report.version }, { owner, signal });
      } finally {
        await api.del(path + "/lock", { owner }).catch(() => {});
      }
    }
    report.id = saved.reportId;
    report.version = saved.version;
    // The saved definition is the one to edit on: the save binds the datasets it names.
    if (saved.definition !== null && typeof saved.definition === "object" && !Array.isArray(saved.definition)) {
      report.definition = saved.definition;
      shown.drawAll();
    }
    shown.markSaved();
    news.ownVersions.add(saved.version);
    root.dataset.version = String(saved.version);
    message.success(`Saved as version ${saved.version}.`);
    if (created) {
      // The address names the saved report from now on, without drawing the screen again.
      window.history.replaceState(null, "", reportHash(owner, report.id));
      shown.follow();
    }
  };
  await busyAction(view.save, message, saving, signal);
  news.saving = false;
  const held = news.held;
  news.held = [];
  for (const version of held) news.heard(version);
}

// The file is the report as last saved, with its datasets' rows, written where the person says.
async function downloadReport(shown) {
  const { report, view, message, api, owner, signal } = shown;
  message.clear();
  if (!isSaved(shown, "Save the report before downloading its file.")) return;
  await busyAction(view.download, message, async () => {
    const target = await invoke("plugin:dialog|save", { title: "Download report file", defaultPath: reportFileName(view.name.value) });
    if (typeof target !== "string" || target === "") return;
    const bytes = await api.bytes(`/reports/${report.id}/export`, { owner, signal });
    await invoke("document_write", bytes, { "x-qvr-path": pathHeader(target) });
    const unsaved = shown.hasEdits() ? " The changes made here since are not in it: save, then download again." : "";
    message.success(`Saved version ${report.version} to ${target}.${unsaved}`);
  }, signal);
}

async function publishLink(shown) {
  const { report, view, message, api, owner, signal } = shown;
  const { publish, link } = view;
  message.clear();
  if (!isSaved(shown, "Save the report before making its public link.")) return;
  await busyAction(publish, message, async () => {
    const path = `/reports/${report.id}`;
    await api.put(path + "/public", { enabled: true }, { owner, signal });
    const made = await api.get(path + "/link", { owner, signal });
    const address = view.linkHome.address(made.token);
    link.dataset.token = made.token;
    fill(link, "Public link: ", el("code", { class: "report-link-address" }, address));
    link.hidden = false;
  }, signal);
}

async function reloadReport(shown) {
  const { report, view, message, signal, root } = shown;
  const question = "Reload the saved version? The changes made here since the last save are lost.";
  if (shown.hasEdits() && !(await confirmDialog(question, { confirm: "Reload", cancel: "Keep my changes" }))) return;
  await busyAction(view.reload, message, async () => {
    await shown.read();
    if (signal?.aborted) return;
    view.changed.hidden = true;
    root.dataset.version = String(report.version);
    message.success(`Reloaded version ${report.version}.`);
    shown.drawAll();
  }, signal);
}

async function renderReport(root, route, api, libraries) {
  const owner = chosenOwner(route, libraries);
  const signal = route.signal;
  const message = makeMessage();
  const asked = route.params.id;
  const back = el("a", { href: hashOf("/reports", { owner }), class: "back" }, "All reports");
  fill(root, back, message.element);
  if (asked !== kNewReport && !/^\d+$/.test(asked)) {
    message.error({ code: "notFound", message: `There is no report ${asked}.` });
    return;
  }
  const catalog = datasetCatalog(api, owner, signal);
  const report = { id: asked === kNewReport ? 0 : Number(asked), version: 0, definition: newDefinition() };
  // The definition as last read or saved, to tell whether the page holds edits of its own.
  let savedText = JSON.stringify(report.definition);
  const shown = {
    report, message, catalog, api, owner, signal, root,
    hasEdits: () => JSON.stringify(report.definition) !== savedText,
    markSaved: () => {
      savedText = JSON.stringify(report.definition);
    },
    async read() {
      const view = await api.get(`/reports/${report.id}`, { owner, signal });
      const definition = view.report?.definition;
      report.version = view.report.version;
      report.definition = definition !== null && typeof definition === "object" && !Array.isArray(definition) ? definition : {};
      shown.markSaved();
      return view;
    },
  };

  if (report.id !== 0) {
    try {
      await shown.read();
    } catch (e) {
      if (!signal?.aborted) message.error(e);
      return;
    }
  }
  if (signal?.aborted) return;

  const rowsOf = sessionRows(api, owner, signal);
  const view = reportView(root, api);
  const { title, name, pages, print } = view;
  name.addEventListener("input", () => {
    report.definition.reportName = name.value;
    title.textContent = name.value;
  });
  shown.view = view;

  const drawInto = (area, query, draw) => drawRowsInto(area, rowsOf, query, draw, signal);

  const drawAll = reportDrawing({ report, catalog, signal, drawInto, name, title, pages, print });
  shown.drawAll = drawAll;

  view.addVisual.addEventListener("click", async () => {
    const datasets = await catalog.list().catch(() => []);
    firstPage(report.definition).visuals.push(newVisual(datasets[0]?.name ?? ""));
    drawAll();
  });

  // The versions this page saved, and the news of saves that came while it was saving: a save's
  // own news may come before its answer, and is then known for what it is.
  const news = {
    ownVersions: new Set(),
    saving: false,
    held: [],
    heard(version) {
      if (news.saving) news.held.push(version);
      else if (version > report.version && !news.ownVersions.has(version)) view.changed.hidden = false;
    },
  };
  shown.news = news;
  shown.follow = () => followReport({ api, owner, signal, message, root }, report, news.heard);

  view.save.addEventListener("click", () => saveReport(shown));
  view.printButton.addEventListener("click", async () => {
    message.clear();
    try {
      await invoke("window_print");
    } catch (e) {
      message.error(e);
    }
  });
  view.download.addEventListener("click", () => downloadReport(shown));
  view.publish?.addEventListener("click", () => publishLink(shown));
  view.reload.addEventListener("click", () => reloadReport(shown));

  root.dataset.version = String(report.version);
  drawAll();
  if (report.id !== 0) await shown.follow();
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export function render(root, route) {
  return renderLibraryScreen(root, route, { one: renderReport, list: renderList });
}
