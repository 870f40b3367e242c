// The Document screen (#/desktop/document): a report file opened from this computer
// (?path=…) or a recovery copy (?recovery=ID), listed from its own bytes by our ZIP reader, with
// "Add to library", "Save as" and "Close"; without either, the recovery copies a run left and the
// recent documents.
//
// The report's name can be changed in the window. Once a document differs from its file its bytes
// are kept as a recovery copy under the document's own id, again after each change; "Save",
// "Save as" and "Close" discard the copy, so a copy outlives only a run that ended with changes
// unsaved, and the next start offers it. A recovered copy stays changed until it is saved.

import { invoke } from "../ipc.js";
import { documentName, pathHeader, recoveryIdOf } from "../documents.js";
import { readReportFile, renameReport } from "../report_file.js";
import { hashOf } from "../router.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { busyAction, makeMessage } from "../ui/message.js";

/// How long typing rests before a change is applied and its recovery copy kept.
const kSettleMs = 400;

function datasetsTable(datasets) {
  if (datasets.length === 0) return el("p", { id: "document-datasets" }, "The report carries no datasets.");
  return el(
    "table",
    { class: "grid", id: "document-datasets" },
    el("thead", {}, el("tr", {}, el("th", {}, "Dataset"), el("th", {}, "Mode"), el("th", {}, "Rows"))),
    el(
      "tbody",
      {},
      datasets.map((d) => el("tr", {}, el("td", {}, d.name), el("td", {}, d.mode), el("td", {}, d.rowCount.toLocaleString("en-US")))),
    ),
  );
}

function listing(file) {
  const { report } = file;
  return el(
    "section",
    { id: "document-report" },
    el("h2", { class: "document-report-name" }, report.name === "" ? "(a report without a name)" : report.name),
    el("p", {}, `${report.kind}, ${report.pages} page${report.pages === 1 ? "" : "s"}, ${report.visuals} visual${report.visuals === 1 ? "" : "s"}`),
    datasetsTable(file.datasets),
  );
}

function addedSection(added) {
  return el(
    "section",
    { id: "document-added" },
    el("p", {}, "Added to the library as report ", el("strong", { class: "document-report-id" }, String(added.reportId)), "."),
    added.datasets.length === 0
      ? null
      : el("ul", { class: "document-added-datasets" }, added.datasets.map(([name, id]) => el("li", {}, `${name}: dataset ${id}`))),
    added.notes.length === 0 ? null : el("ul", { class: "document-notes" }, added.notes.map((note) => el("li", {}, note))),
  );
}

async function workspaces() {
  try {
    const status = await invoke("identity_status");
    return status?.signedIn ? (status.identity?.workspaces ?? []) : [];
  } catch {
    return [];
  }
}

// The document's bytes and where they came from, or the failure that stopped their read.
async function load(query) {
  const recovery = query.get("recovery");
  if (recovery !== null) {
    const records = await invoke("recovery_list");
    const record = records.find((r) => r.id === recovery);
    return { bytes: await invoke("recovery_read", { id: recovery }), path: record?.path ?? "", recoveryId: recovery, recovered: true };
  }
  const path = query.get("path");
  return { bytes: await invoke("document_read", { path }), path, recoveryId: recoveryIdOf(path), recovered: false };
}

// "Save", "Save as" and "Close" of the document `now` holds ({doc, base, changed}), each once
// what is typed is applied.
function fileButtons(now, { message, settled, state, showPath, nameField }) {
  // Writes the document to `target`; it is then that file, unchanged, and its copy goes.
  async function writeTo(target) {
    await invoke("document_write", now.doc.bytes, { "x-qvr-path": pathHeader(target) });
    await invoke("recovery_discard", { id: now.doc.recoveryId });
    now.doc = { ...now.doc, path: target, recoveryId: recoveryIdOf(target), recovered: false };
    now.base = { bytes: now.doc.bytes, name: nameField.read(), differs: false };
    now.changed = false;
    state.dataset.kept = "none";
    showPath();
    message.success(`Saved to ${target}.`);
  }
  const saveButton = el("button", { type: "button", id: "document-save" }, "Save");
  saveButton.addEventListener("click", async () => {
    message.clear();
    try {
      await settled();
      if (now.doc.path === "") throw { code: "save", message: "This document has no file yet; choose Save as." };
      await writeTo(now.doc.path);
    } catch (e) {
      message.error(e);
    }
  });
  const saveAsButton = el("button", { type: "button", id: "document-save-as" }, "Save as");
  saveAsButton.addEventListener("click", async () => {
    message.clear();
    try {
      await settled();
      const suggested = (now.doc.path === "" ? "Report" : documentName(now.doc.path) || "Report") + ".qvrr";
      const target = await invoke("plugin:dialog|save", { title: "Save a copy", defaultPath: suggested });
      if (typeof target !== "string" || target === "") return;
      await writeTo(target);
    } catch (e) {
      message.error(e);
    }
  });
  const closeButton = el("button", { type: "button", id: "document-close" }, "Close");
  closeButton.addEventListener("click", async () => {
    try {
      await settled();
      if (now.changed && !(await confirmDialog("Close without saving? The changes to this document are lost.", { confirm: "Close", cancel: "Keep editing" }))) {
        return;
      }
      await invoke("recovery_discard", { id: now.doc.recoveryId });
      await invoke("plugin:window|close");
    } catch (e) {
      message.error(e);
    }
  });
  return { saveButton, saveAsButton, closeButton };
}

async function renderDocument(root, route) {
  const message = makeMessage();
  const head = el("p", { class: "document-path" });
  root.append(head, message.element);
  let doc;
  let file;
  try {
    doc = await load(route.query);
    file = await readReportFile(doc.bytes);
  } catch (e) {
    if (route.signal?.aborted) return;
    fill(head, el("code", {}, route.query.get("path") ?? route.query.get("recovery") ?? ""));
    message.error(e);
    return;
  }
  if (route.signal?.aborted) return;
  // The document as the window has it (`doc`), and in `base` what its file holds, as far as this
  // window knows: each change is made from these bytes, and a recovered copy differs from its file
  // until it is saved.
  const now = { doc, base: { bytes: doc.bytes, name: file.report.name, differs: doc.recovered }, changed: doc.recovered };
  const state = el("span", { class: "document-state", role: "status" });
  const showPath = () => {
    fill(head, now.doc.recovered ? "Recovered copy of " : null, el("code", {}, now.doc.path === "" ? "a document never saved" : now.doc.path));
    state.textContent = now.changed ? "Changed, not saved" : "Saved";
    state.dataset.changed = now.changed ? "true" : "false";
  };
  showPath();

  const listed = listing(file);
  const nameField = field({ name: "reportName", label: "Report name", value: file.report.name, autocomplete: "off" });
  // Changes are applied one after another, each from the file's own bytes, and the last one
  // typed wins; its recovery copy is kept once it is applied.
  let pending = null;
  let applying = Promise.resolve();
  const apply = () => {
    pending = null;
    const name = nameField.read();
    applying = applying.then(async () => {
      try {
        const bytes = name === now.base.name ? now.base.bytes : await renameReport(now.base.bytes, name);
        now.doc = { ...now.doc, bytes };
        now.changed = bytes !== now.base.bytes || now.base.differs;
        fill(listed.querySelector(".document-report-name"), name === "" ? "(a report without a name)" : name);
        if (now.changed) await invoke("recovery_save", bytes, { "x-qvr-id": now.doc.recoveryId, "x-qvr-path": pathHeader(now.doc.path) });
        else await invoke("recovery_discard", { id: now.doc.recoveryId });
        state.dataset.kept = now.changed ? "copy" : "none";
        showPath();
      } catch (e) {
        message.error(e);
      }
    });
    return applying;
  };
  nameField.control.addEventListener("input", () => {
    if (pending !== null) clearTimeout(pending);
    pending = setTimeout(apply, kSettleMs);
    state.textContent = "Changed, not saved";
  });
  // What is typed but not yet applied is applied before the document's bytes are used.
  const settled = () => (pending === null ? applying : (clearTimeout(pending), apply()));

  const spaces = await workspaces();
  const workspace = field({
    name: "workspace",
    label: "Library",
    type: "select",
    options: spaces.map((w) => ({ value: w.workspaceId, label: `${w.name} (${w.workspaceId})` })),
  });
  const added = el("div");
  const addButton = el("button", { type: "button", id: "document-add", disabled: spaces.length === 0 }, "Add to library");
  addButton.addEventListener("click", () => {
    message.clear();
    return busyAction(addButton, message, async () => {
      await settled();
      const answer = await invoke("document_add_to_library", now.doc.bytes, { "x-qvr-workspace": workspace.read() });
      fill(added, addedSection(answer));
      message.success(`Added as report ${answer.reportId}.`);
    });
  });

  const { saveButton, saveAsButton, closeButton } = fileButtons(now, { message, settled, state, showPath, nameField });
  root.insertBefore(listed, message.element);
  root.insertBefore(el("div", { class: "document-edit" }, nameField.element, state), message.element);
  root.insertBefore(
    el(
      "div",
      { class: "document-actions" },
      spaces.length === 0 ? el("p", {}, "Sign in with a workspace on the Local profile screen to add this report to a library.") : workspace.element,
      addButton,
      saveButton,
      saveAsButton,
      closeButton,
    ),
    message.element,
  );
  root.append(added);
  // The window is the document's: its name is what one edits first.
  nameField.control.focus();
}

/// The recovery copies a run left, each with "Open" and "Discard"; nothing when there are none.
/// `onChange` runs after a discard.
export async function recoveryOffer(onChange = () => {}) {
  const message = makeMessage();
  let copies;
  try {
    copies = await invoke("recovery_list");
  } catch (e) {
    message.error(e);
    return el("section", { id: "document-recovery" }, message.element);
  }
  if (copies.length === 0) return null;
  const section = el("section", { id: "document-recovery" }, el("h2", {}, "Recovered documents"));
  section.append(
    el("p", {}, "These documents were open when the program last stopped without closing them."),
    el(
      "ul",
      { class: "document-recovery-list" },
      copies.map((copy) => {
        const discard = el("button", { type: "button", class: "document-discard" }, "Discard");
        const item = el(
          "li",
          { dataset: { recovery: copy.id } },
          el("a", { href: hashOf("/desktop/document", { recovery: copy.id }) }, copy.path === "" ? copy.id : documentName(copy.path) || copy.path),
          ` saved ${copy.savedAt} `,
          discard,
        );
        discard.addEventListener("click", async () => {
          try {
            await invoke("recovery_discard", { id: copy.id });
            item.remove();
            onChange();
          } catch (e) {
            message.error(e);
          }
        });
        return item;
      }),
    ),
    message.element,
  );
  return section;
}

async function recentSection() {
  const message = makeMessage();
  const section = el("section", { id: "document-recent" }, el("h2", {}, "Recent documents"));
  let recent = [];
  try {
    recent = await invoke("recent_list");
  } catch (e) {
    message.error(e);
  }
  if (recent.length === 0) section.append(el("p", {}, "No recent documents."));
  const list = el("ul", { class: "document-recent-list" });
  for (const entry of recent) {
    const forget = el("button", { type: "button", class: "document-forget" }, "Forget");
    const item = el("li", {}, el("a", { href: hashOf("/desktop/document", { path: entry.path }) }, entry.name), " ", el("code", {}, entry.path), " ", forget);
    forget.addEventListener("click", async () => {
      try {
        await invoke("recent_forget", { path: entry.path });
        item.remove();
      } catch (e) {
        message.error(e);
      }
    });
    list.append(item);
  }
  section.append(list, message.element);
  return section;
}

async function renderHome(root) {
  const message = makeMessage();
  const open = el("button", { type: "button", id: "document-open" }, "Open a report file");
  open.addEventListener("click", async () => {
    try {
      const path = await invoke("plugin:dialog|open", { title: "Open a report file", filters: [{ name: "Report files", extensions: ["qvrr"] }] });
      if (typeof path === "string" && path !== "") window.location.hash = hashOf("/desktop/document", { path });
    } catch (e) {
      message.error(e);
    }
  });
  root.append(el("div", { class: "document-actions" }, open), message.element);
  const offer = await recoveryOffer();
  if (offer) root.append(offer);
  root.append(await recentSection());
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export async function render(root, route) {
  if (route.query.has("path") || route.query.has("recovery")) await renderDocument(root, route);
  else await renderHome(root);
}
