// The Libraries screen (#/libraries): the library of every workspace the profile edits, where its
// folder is and whether it is open, shared and marked; open, close, move and folder removal; and
// for each open library its datasets with their refresh state.

import { connectApi } from "../api.js";
import { invoke } from "../ipc.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { instantText, kKeptOpenNote, libraryOf, moveProblem, scheduleText, yesNo } from "./libraries_model.js";

function button(text, click, attrs = {}) {
  return el("button", { type: "button", ...attrs, on: { click } }, text);
}

function cell(column, ...children) {
  return el("td", { dataset: { column } }, children);
}

function head(...titles) {
  return el("thead", {}, el("tr", {}, titles.map((t) => el("th", {}, t))));
}

// The datasets of an open library with the refresh state of each, or the failure that kept them
// from being read.
async function datasetsOf(entry, signal) {
  const section = el(
    "section",
    { class: "library-datasets", dataset: { workspace: String(entry.workspaceId) } },
    el("h3", {}, `Datasets of ${entry.workspaceName}`),
  );
  let listed;
  let api;
  try {
    api = await connectApi();
    listed = await api.get("datasets", { owner: entry.workspaceId, signal });
  } catch (e) {
    const line = makeMessage();
    line.error(e);
    section.append(line.element);
    return section;
  }
  if (listed.length === 0) {
    section.append(el("p", {}, "No datasets."));
    return section;
  }
  const rows = await Promise.all(
    listed.map(async (dataset) => {
      // The list gives a binding's summary; the schedule is in the dataset's own description.
      const [described, state] = await Promise.allSettled([
        api.get(`datasets/${dataset.datasetId}`, { owner: entry.workspaceId, signal }),
        invoke("library_refresh_status", { workspaceId: entry.workspaceId, datasetId: dataset.datasetId }),
      ]);
      const status = state.status === "fulfilled" ? state.value : null;
      const line = makeMessage();
      if (!status) line.error(state.reason);
      const schedule =
        described.status === "fulfilled" ? scheduleText(described.value?.binding?.refreshSchedule) : "";
      return el(
        "tr",
        { dataset: { dataset: String(dataset.datasetId) } },
        cell("name", dataset.name),
        cell("schedule", schedule),
        cell("status", status ? status.lastStatus : line.element),
        cell("lastRun", instantText(status?.lastRunAt)),
        cell("rows", status ? String(status.lastRows) : ""),
        cell("nextDue", instantText(status?.nextDueAt)),
        cell("message", status?.lastMessage ?? ""),
      );
    }),
  );
  section.append(
    el(
      "table",
      { class: "grid" },
      head("Dataset", "Schedule", "Last refresh", "Last run", "Rows", "Next due", "Message"),
      el("tbody", {}, rows),
    ),
  );
  return section;
}

/// Draws the screen into `root`; `route.signal` ends its work once another screen shows.
export async function render(root, route = {}) {
  const gone = () => route.signal?.aborted === true;
  const message = makeMessage();
  const body = el("tbody");
  const table = el("table", { class: "grid", id: "libraries" }, head("Workspace", "Folder", "Open", "Shared", "Marked", ""), body);
  const empty = el(
    "p",
    { id: "libraries-empty", hidden: true },
    "No libraries: a library belongs to a workspace the local profile edits. ",
    el("a", { href: "#/profile" }, "Local profile"),
  );
  const datasets = el("div", { id: "library-datasets" });
  fill(
    root,
    el(
      "p",
      { class: "note" },
      "Each workspace you edit keeps its library in a folder on this computer. ",
      button("Reload", () => refresh(), { id: "libraries-reload" }),
    ),
    message.element,
    table,
    empty,
    datasets,
  );

  // Libraries whose "Close" left them open, until they are seen closed.
  const keptOpen = new Set();
  let busy = false;

  // Runs one action at a time, then shows the list as the shell has it afterwards.
  const act = async (work) => {
    if (busy) return;
    busy = true;
    message.clear();
    for (const b of root.querySelectorAll("button")) b.disabled = true;
    try {
      const said = await work();
      if (typeof said === "string" && !gone()) message.success(said);
    } catch (e) {
      if (!gone()) message.error(e);
    } finally {
      for (const b of root.querySelectorAll("button")) b.disabled = false;
      busy = false;
    }
    await refresh();
  };

  const moveForm = (entry, row) => {
    const open = row.nextElementSibling;
    if (open?.classList.contains("move-form")) open.remove();
    const to = field({ name: "to", label: "Move to folder", autocomplete: "off" });
    const existing = field({ name: "existing", label: "The folder already holds this library", type: "checkbox" });
    const submit = () => {
      const target = to.read();
      const problem = moveProblem(target);
      if (problem !== null) {
        message.error(problem);
        return;
      }
      act(async () => {
        const moved = await invoke("library_move", { workspaceId: entry.workspaceId, to: target, existing: existing.read() });
        return `The library of ${entry.workspaceName} is now in ${moved.folder}.`;
      });
    };
    const form = el(
      "tr",
      { class: "move-form", dataset: { workspace: String(entry.workspaceId) } },
      el(
        "td",
        { colspan: "6" },
        el("div", { class: "move-fields" }, to.element, existing.element, button("Move", submit), button("Cancel", () => form.remove())),
      ),
    );
    row.after(form);
    to.control.focus();
  };

  const removeFolder = async (entry) => {
    const sure = await confirmDialog(
      `Remove the folder ${entry.folder} of the library of ${entry.workspaceName}, with every file in it? ` +
        "This cannot be undone.",
      { confirm: "Remove folder" },
    );
    if (sure) await act(async () => {
      await invoke("library_remove_folder", { folder: entry.folder });
      return `The folder ${entry.folder} was removed.`;
    });
  };

  const libraryRow = (entry) => {
    const id = entry.workspaceId;
    const kept = entry.mounted && keptOpen.has(id);
    const actions = cell(
      "actions",
      entry.mounted
        ? button("Close", () =>
            act(async () => {
              await invoke("library_close", { workspaceId: id });
              keptOpen.add(id);
            }),
          )
        : button("Open", () =>
            act(async () => {
              const opened = await invoke("library_open", { workspaceId: id });
              return `The library of ${entry.workspaceName} is open in ${opened.folder}.`;
            }),
          ),
      " ",
      button("Move", () => moveForm(entry, row)),
      entry.exists ? [" ", button("Remove folder", () => removeFolder(entry))] : null,
    );
    const row = el(
      "tr",
      { dataset: { workspace: String(id) } },
      cell("workspace", el("span", { class: "number" }, String(id)), " ", entry.workspaceName),
      cell("folder", el("code", {}, entry.folder), kept ? el("div", { class: "note kept-open" }, kKeptOpenNote) : null),
      cell("open", yesNo(entry.mounted)),
      cell("shared", yesNo(entry.shared)),
      cell("marked", yesNo(entry.exists)),
      actions,
    );
    return row;
  };

  async function refresh() {
    let list;
    try {
      list = await invoke("library_list");
    } catch (e) {
      if (!gone()) message.error(e);
      return;
    }
    if (gone()) return;
    for (const id of keptOpen) if (!libraryOf(list, id)?.mounted) keptOpen.delete(id);
    fill(body, list.map(libraryRow));
    empty.hidden = list.length > 0;
    table.hidden = list.length === 0;
    const shown = await Promise.all(list.filter((entry) => entry.mounted).map((entry) => datasetsOf(entry, route.signal)));
    if (!gone()) fill(datasets, shown);
  }

  await refresh();
}
