// The Document screen (#/desktop/document): a report file opened from this computer
// (?path=…) or a recovery copy (?recovery=ID), listed from its own bytes by our ZIP reader, with
// "Add to library", "Save as" and "Close"; without either, the recovery copies a run left and the
// recent documents.
//
// While a document is open in its window its bytes are kept as a recovery copy under the
// document's own id; "Save as" and "Close" discard the copy, so a copy outlives only a run that
// ended without them, and the next start offers it.

import { invoke } from "../ipc.js";
import { documentName, pathHeader, recoveryIdOf } from "../documents.js";
import { readReportFile } from "../report_file.js";
import { hashOf } from "../router.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";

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
  const showPath = () =>
    fill(head, doc.recovered ? "Recovered copy of " : null, el("code", {}, doc.path === "" ? "a document never saved" : doc.path));
  showPath();
  if (!doc.recovered) {
    invoke("recovery_save", doc.bytes, { "x-qvr-id": doc.recoveryId, "x-qvr-path": pathHeader(doc.path) }).catch((e) =>
      message.error(e),
    );
  }

  const spaces = await workspaces();
  const workspace = field({
    name: "workspace",
    label: "Library",
    type: "select",
    options: spaces.map((w) => ({ value: w.workspaceId, label: `${w.name} (${w.workspaceId})` })),
  });
  const added = el("div");
  const addButton = el("button", { type: "button", id: "document-add", disabled: spaces.length === 0 }, "Add to library");
  addButton.addEventListener("click", async () => {
    message.clear();
    addButton.disabled = true;
    try {
      const answer = await invoke("document_add_to_library", doc.bytes, { "x-qvr-workspace": workspace.read() });
      fill(added, addedSection(answer));
      message.success(`Added as report ${answer.reportId}.`);
    } catch (e) {
      message.error(e);
    } finally {
      addButton.disabled = false;
    }
  });
  const saveButton = el("button", { type: "button", id: "document-save-as" }, "Save as");
  saveButton.addEventListener("click", async () => {
    message.clear();
    try {
      const suggested = (doc.path === "" ? "Report" : documentName(doc.path) || "Report") + ".qvrr";
      const target = await invoke("plugin:dialog|save", { title: "Save a copy", defaultPath: suggested });
      if (typeof target !== "string" || target === "") return;
      await invoke("document_write", doc.bytes, { "x-qvr-path": pathHeader(target) });
      await invoke("recovery_discard", { id: doc.recoveryId });
      doc = { ...doc, path: target, recoveryId: recoveryIdOf(target), recovered: false };
      showPath();
      message.success(`Saved to ${target}.`);
    } catch (e) {
      message.error(e);
    }
  });
  const closeButton = el("button", { type: "button", id: "document-close" }, "Close");
  closeButton.addEventListener("click", async () => {
    try {
      await invoke("recovery_discard", { id: doc.recoveryId });
      await invoke("plugin:window|close");
    } catch (e) {
      message.error(e);
    }
  });
  root.insertBefore(listing(file), message.element);
  root.insertBefore(
    el(
      "div",
      { class: "document-actions" },
      spaces.length === 0 ? el("p", {}, "Sign in with a workspace on the Local profile screen to add this report to a library.") : workspace.element,
      addButton,
      saveButton,
      closeButton,
    ),
    message.element,
  );
  root.append(added);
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
