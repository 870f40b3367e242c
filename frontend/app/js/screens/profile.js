// The Local profile screen (#/profile): who this computer takes the user to be, the form that
// sets that profile (identity_set) and "Sign out" (identity_clear). The state shown is always the
// shell's own answer, never what the form held.

import { invoke } from "../ipc.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { makeMessage } from "../ui/message.js";
import { formOfIdentity, kProfileNote, kRoles, readIdentity, statusSentence } from "./profile_model.js";

function workspaceRow(values, onRemove) {
  const number = field({ name: "workspaceId", label: "Number", value: values.workspaceId });
  const name = field({ name: "workspaceName", label: "Workspace name", value: values.name });
  const role = field({ name: "role", label: "Role", type: "select", options: kRoles, value: values.role });
  const row = el(
    "tr",
    { class: "workspace-row" },
    el("td", {}, number.element),
    el("td", {}, name.element),
    el("td", {}, role.element),
    el("td", {}, el("button", { type: "button", on: { click: () => onRemove(row) } }, "Remove")),
  );
  row.values = () => ({
    workspaceId: number.read(),
    name: name.read(),
    role: role.read(),
    ownerId: values.ownerId,
    saveAsDataset: values.saveAsDataset,
  });
  return row;
}

function membershipsTable(workspaces) {
  if (workspaces.length === 0) return el("p", {}, "No workspaces.");
  return el(
    "table",
    { class: "grid", id: "profile-workspaces" },
    el("thead", {}, el("tr", {}, el("th", {}, "Number"), el("th", {}, "Name"), el("th", {}, "Role"))),
    el(
      "tbody",
      {},
      workspaces.map((w) => el("tr", {}, el("td", {}, String(w.workspaceId)), el("td", {}, w.name), el("td", {}, w.role))),
    ),
  );
}

/// Draws the screen into `root`; `route.signal` ends its work once another screen shows.
export async function render(root, route = {}) {
  const gone = () => route.signal?.aborted === true;
  const message = makeMessage();
  const state = el("section", { id: "profile-state" });
  const name = field({ name: "name", label: "Name", autocomplete: "off" });
  const user = field({ name: "userId", label: "User number", autocomplete: "off" });
  const rows = el("tbody");
  const signOut = el("button", { type: "button", id: "profile-sign-out", disabled: true }, "Sign out");
  const removeRow = (row) => row.remove();
  const addRow = () => {
    const row = workspaceRow({ workspaceId: "", name: "", role: "editor" }, removeRow);
    rows.append(row);
    row.querySelector("input").focus();
  };
  const form = el(
    "form",
    { class: "form", id: "profile-form", autocomplete: "off" },
    name.element,
    user.element,
    el("h3", {}, "Workspaces"),
    el("table", { class: "grid workspace-rows" }, rows),
    el("p", {}, el("button", { type: "button", on: { click: addRow } }, "Add a workspace")),
    el("div", { class: "form-actions" }, el("button", { type: "submit" }, "Sign in"), " ", signOut),
  );
  fill(root, el("p", { class: "note", id: "profile-note" }, kProfileNote), state, message.element, form);

  const fillForm = (identity) => {
    const values = formOfIdentity(identity);
    name.write(values.name);
    user.write(values.userId);
    fill(rows, values.workspaces.map((w) => workspaceRow(w, removeRow)));
  };
  const show = (status) => {
    const identity = status?.identity ?? null;
    state.dataset.signedIn = String(status?.signedIn === true);
    fill(
      state,
      el("p", { id: "profile-status", class: status?.signedIn ? "good" : "" }, statusSentence(status)),
      identity ? membershipsTable(identity.workspaces) : null,
    );
    signOut.disabled = identity === null;
  };
  const run = async (work) => {
    message.clear();
    try {
      const status = await work();
      if (!gone()) show(status);
      return status;
    } catch (e) {
      if (!gone()) message.error(e);
      return null;
    }
  };

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const read = readIdentity({
      name: name.read(),
      userId: user.read(),
      workspaces: [...rows.children].map((row) => row.values()),
    });
    if (read.problem) {
      message.error(read.problem);
      return;
    }
    const status = await run(() => invoke("identity_set", { identity: read.identity }));
    if (status) message.success(status.signedIn ? "Signed in." : "The profile was kept.");
  });
  signOut.addEventListener("click", async () => {
    const status = await run(() => invoke("identity_clear"));
    if (status && !gone()) {
      fillForm(null);
      message.success("Signed out.");
    }
  });

  const status = await run(() => invoke("identity_status"));
  if (!gone()) fillForm(status?.identity ?? null);
}
