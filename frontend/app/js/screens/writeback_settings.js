// The screen "Write-back settings" ("#/datasets/{id}/writeback?owner=&connection="): what a
// dataset may write back to its source through a connection of its library. Its key fields (the
// fields that pick a row) are saved with PUT "/datasets/{id}/writeback", which keeps its actions
// as stored; an action that writes a table or calls a procedure through a connection is saved
// with PUT "/datasets/{id}/writeback/external", the desktop's own route for such actions, and
// removed with the first route. A saved action writes nothing until it is approved on Approvals,
// where each action's row leads.

import { hashOf } from "../router.js";
import { confirmDialog } from "../ui/confirm.js";
import { el, fill } from "../ui/dom.js";
import { field } from "../ui/form.js";
import { busyAction, makeMessage } from "../ui/message.js";
import { startLibraryScreen } from "../library_choice.js";
import { targetText } from "./approvals.js";
import {
  actionFromForm,
  actionProblem,
  approvalsHash,
  bindingText,
  editableHere,
  formFromAction,
  kBindingSources,
  kOperations,
  kTargetKinds,
  settingsBody,
  suggestedBindings,
  takesField,
  takesValue,
} from "./writeback_settings_model.js";

const datasetHash = (owner, id) => hashOf(`/datasets/${encodeURIComponent(id)}`, { owner });

const invalid = (text) => ({ code: "invalid", message: text });

function labelled(label, control) {
  return el("label", { class: "field" }, el("span", { class: "field-label" }, label), control);
}

function options(list, chosen) {
  return list.map((o) => el("option", { value: o.value, selected: o.value === chosen }, o.label));
}

// The key fields: one checkbox a stored field.
function keysSection(ctx) {
  const message = makeMessage();
  const boxes = el("div", { class: "writeback-key-fields" });
  const save = el("button", { type: "button", class: "keys-save" }, "Save key fields");
  let checks = [];

  save.addEventListener("click", async () => {
    message.clear();
    const keyFields = checks.filter((c) => c.read()).map((c) => c.name);
    await busyAction(save, message, async () => {
      await ctx.api.put(`/datasets/${ctx.id}/writeback`, settingsBody(ctx.writeback, keyFields), { owner: ctx.owner, signal: ctx.signal });
      await ctx.reload();
      message.success(keyFields.length === 0 ? "Saved: the dataset has no key fields." : `Saved: rows are picked by ${keyFields.join(", ")}.`);
    }, ctx.signal);
  });

  return {
    element: el("section", { class: "writeback-keys", "aria-label": "Key fields" },
      el("h2", {}, "Key fields"),
      el("p", { class: "hint" }, "The fields that pick a row in the source. An update or a delete finds its row by them."),
      boxes,
      el("div", { class: "toolbar" }, save),
      message.element),
    show() {
      const keys = new Set(ctx.writeback.keyFields ?? []);
      checks = ctx.fields.map((f) => field({ name: f, label: f, type: "checkbox", value: keys.has(f) }));
      fill(boxes, checks.length === 0 ? el("p", {}, "This dataset has no stored fields.") : checks.map((c) => c.element));
    },
  };
}

// The actions as stored, each with where it is approved, changed or removed.
function actionsSection(ctx) {
  const message = makeMessage();
  const body = el("tbody");
  const act = (label, cls, run) => el("button", { type: "button", class: cls, on: { click: run } }, label);

  async function remove(action) {
    if (!(await confirmDialog(`Remove the write action ${action.name}?`, { confirm: "Remove" }))) return;
    message.clear();
    try {
      await ctx.api.put(`/datasets/${ctx.id}/writeback`, settingsBody(ctx.writeback, ctx.writeback.keyFields ?? [], action.actionId),
        { owner: ctx.owner, signal: ctx.signal });
      await ctx.reload();
      message.success(`Removed ${action.name}.`);
    } catch (e) {
      if (!ctx.signal?.aborted) message.error(e);
    }
  }

  function row(action) {
    const connection = action.target?.connectionId ?? null;
    return el("tr", { dataset: { actionId: action.actionId } },
      el("td", { dataset: { key: "name" } }, action.name,
        action.enabled === false ? el("div", { class: "hint" }, "switched off") : null,
        action.disabledReason ? el("div", { class: "hint" }, action.disabledReason) : null),
      el("td", { dataset: { key: "writes" } }, `${action.operation}, ${targetText(action.target)}`),
      el("td", { dataset: { key: "bindings" } },
        el("ul", { class: "binding-list" }, (action.bindings ?? []).map((b) => el("li", {}, bindingText(b))))),
      el("td", { class: "row-actions" },
        el("a", { class: "action-approvals", href: approvalsHash(ctx.owner, connection, ctx.id, action.actionId) }, "Review on Approvals"),
        editableHere(action) ? act("Change", "action-change", () => ctx.edit(action)) : null,
        act("Remove", "action-remove", () => remove(action))));
  }

  return {
    element: el("section", { class: "writeback-actions", "aria-label": "Write actions" },
      el("h2", {}, "Write actions"),
      el("table", { class: "grid" },
        el("thead", {}, el("tr", {}, ["Action", "Writes", "Values", ""].map((h) => el("th", {}, h)))), body),
      message.element),
    show() {
      const actions = ctx.writeback.actions ?? [];
      fill(body, actions.length === 0
        ? el("tr", {}, el("td", { colspan: "4" }, "This dataset has no write actions yet: define one below."))
        : actions.map(row));
    },
  };
}

// One row of the bindings table: the column or parameter, where its value comes from, and the
// field or the value that gives it.
function bindingRow(binding, ctx, onRemove) {
  const parameter = el("input", { type: "text", name: "parameter", value: binding.parameter, "aria-label": "Column or parameter" });
  const source = el("select", { name: "source", "aria-label": "Value from" }, options(kBindingSources, binding.source));
  const fieldChoice = el("select", { name: "field", "aria-label": "Field" },
    el("option", { value: "" }, "Choose a field"), ctx.fields.map((f) => el("option", { value: f, selected: f === binding.field }, f)));
  const value = el("input", { type: "text", name: "value", value: binding.value ?? "", "aria-label": "Value" });
  const given = el("td", {});
  function placeSource() {
    value.placeholder = source.value === "user" ? "id, email or displayName" : "the value";
    fill(given, takesField(source.value) ? fieldChoice : takesValue(source.value) ? value : el("span", { class: "hint" }, "nothing to choose"));
  }
  source.addEventListener("change", placeSource);
  placeSource();
  const element = el("tr", { class: "binding-row" },
    el("td", {}, parameter),
    el("td", {}, source),
    given,
    el("td", { class: "row-actions" }, el("button", { type: "button", class: "binding-remove", on: { click: onRemove } }, "Remove")));
  return {
    element,
    read: () => ({ parameter: parameter.value, source: source.value, field: fieldChoice.value, value: value.value }),
  };
}

// The form that defines an action, or changes one the table offered.
function formSection(ctx) {
  const message = makeMessage();
  const next = el("p", { class: "writeback-next", hidden: true });
  const heading = el("h2", {}, "Define a write action");
  const name = el("input", { type: "text", name: "name", required: true, placeholder: "Update price" });
  const operation = el("select", { name: "operation" }, options(kOperations, "update"));
  const connection = el("select", { name: "connection" });
  const kind = el("select", { name: "kind" }, options(kTargetKinds, "table"));
  const objectName = el("input", { type: "text", name: "object", required: true, placeholder: "public.prices" });
  const objectLabel = el("span", { class: "field-label" }, "Table");
  const bindingsBody = el("tbody");
  const addBinding = el("button", { type: "button", class: "binding-add" }, "Add a binding");
  const suggest = el("button", { type: "button", class: "bindings-suggest" }, "Bind every field");
  const save = el("button", { type: "submit", class: "action-save" }, "Save action");
  const cancel = el("button", { type: "button", class: "action-cancel", hidden: true }, "Stop changing");
  let rows = [];
  let editing = null;

  function showBindings(bindings) {
    rows = [];
    for (const b of bindings) {
      const made = bindingRow(b, ctx, () => {
        rows = rows.filter((r) => r !== made);
        made.element.remove();
        emptyLine();
      });
      rows.push(made);
    }
    fill(bindingsBody, rows.map((r) => r.element));
    emptyLine();
  }

  function emptyLine() {
    if (rows.length === 0) {
      fill(bindingsBody, el("tr", { class: "bindings-empty" },
        el("td", { colspan: "4" }, "No bindings yet: add one for each column the action writes, or bind every field.")));
    }
  }

  function values() {
    return {
      name: name.value,
      operation: operation.value,
      kind: kind.value,
      connectionId: connection.value,
      objectName: objectName.value,
      bindings: rows.map((r) => r.read()),
    };
  }

  function placeKind() {
    objectLabel.textContent = kTargetKinds.find((k) => k.value === kind.value)?.object ?? "Table";
    objectName.placeholder = kind.value === "procedure" ? "public.set_price" : "public.prices";
  }

  function start(action) {
    editing = action;
    const form = action ? formFromAction(action) : { name: "", operation: "update", kind: "table", connectionId: ctx.connectionId, objectName: "", bindings: [] };
    heading.textContent = action ? `Change ${action.name}` : "Define a write action";
    name.value = form.name;
    operation.value = form.operation;
    kind.value = form.kind;
    if (form.connectionId && [...connection.options].some((o) => o.value === form.connectionId)) connection.value = form.connectionId;
    objectName.value = form.objectName;
    cancel.hidden = action === null;
    placeKind();
    showBindings(form.bindings);
  }

  async function submit() {
    message.clear();
    next.hidden = true;
    const form = values();
    const keyFields = ctx.writeback.keyFields ?? [];
    const problem = actionProblem(form, keyFields);
    if (problem !== null) {
      message.error(invalid(problem));
      return;
    }
    const action = actionFromForm(form, keyFields, editing);
    await busyAction(save, message, async () => {
      const answer = await ctx.api.put(`/datasets/${ctx.id}/writeback/external`, { action }, { owner: ctx.owner, signal: ctx.signal });
      if (ctx.signal?.aborted) return;
      const stored = (answer?.writeback?.actions ?? []).find((a) => a.name === action.name) ?? null;
      await ctx.reload();
      start(null);
      message.success(`Saved ${action.name}. It writes nothing until it is approved on this computer.`);
      fill(next, el("a", { class: "saved-approvals", href: approvalsHash(ctx.owner, form.connectionId, ctx.id, stored?.actionId ?? null) },
        `Review and approve ${action.name} on Approvals`));
      next.hidden = false;
    }, ctx.signal);
  }

  kind.addEventListener("change", placeKind);
  addBinding.addEventListener("click", () => {
    const bindings = rows.map((r) => r.read());
    bindings.push({ parameter: "", source: "new", field: "", value: "" });
    showBindings(bindings);
    rows.at(-1).element.querySelector("input")?.focus();
  });
  suggest.addEventListener("click", () => {
    showBindings(suggestedBindings({ operation: operation.value, kind: kind.value }, ctx.fields, ctx.writeback.keyFields ?? []));
  });
  cancel.addEventListener("click", () => {
    message.clear();
    start(null);
  });

  const element = el("section", { class: "writeback-action-form", "aria-label": "Define a write action" },
    heading,
    // The screen's own checks say what is missing, in its message line, rather than the browser's.
    el("form", { class: "form action-form", "aria-label": "Write action", novalidate: true, on: { submit: (event) => { event.preventDefault(); submit(); } } },
      labelled("Name", name),
      el("div", { class: "action-form-row" },
        labelled("Does", operation),
        labelled("Through the connection", connection),
        labelled("Writes to", kind),
        el("label", { class: "field" }, objectLabel, objectName)),
      el("fieldset", { class: "bindings" },
        el("legend", {}, "Values it writes"),
        el("p", { class: "hint" }, "One binding for each column (or procedure parameter): where its value comes from."),
        el("table", { class: "grid bindings-table" },
          el("thead", {}, el("tr", {}, ["Column or parameter", "Value from", "Field or value", ""].map((h) => el("th", {}, h)))),
          bindingsBody),
        el("div", { class: "toolbar" }, addBinding, suggest)),
      el("div", { class: "form-actions toolbar" }, save, cancel)),
    message.element,
    next);

  return {
    element,
    edit(action) {
      message.clear();
      next.hidden = true;
      start(action);
      name.focus();
    },
    show(connections) {
      fill(connection, connections.length === 0
        ? el("option", { value: "" }, "This library has no connections")
        : connections.map((c) => el("option", { value: c.connectionId, selected: c.connectionId === ctx.connectionId }, `${c.name} (${c.connectionId})`)));
      start(null);
    },
  };
}

/// Draws the screen for `route` ({path, params, query, signal}) into `root`.
export async function render(root, route) {
  const start = await startLibraryScreen(root, route);
  if (start === null) return;
  const { api, owner, message } = start;
  const id = route.params.id;
  const title = el("h2", { class: "dataset-name" });
  const toApprovals = el("a", { class: "settings-approvals" }, "Review its actions on Approvals");
  fill(root,
    el("div", { class: "toolbar settings-links" },
      el("a", { href: datasetHash(owner, id), class: "back" }, "Back to the dataset"), " · ", toApprovals),
    title,
    el("p", { class: "hint" }, "What this dataset writes back to its source when its rows are changed: the fields that pick a row, " +
      "and the actions that write it through a connection. An action writes only once it is approved on Approvals."),
    message.element);
  if (!/^\d+$/.test(id)) {
    message.error({ code: "notFound", message: `There is no dataset ${id}.` });
    return;
  }
  let described;
  let connections = [];
  try {
    [described, connections] = await Promise.all([
      api.get(`/datasets/${id}`, { owner, signal: route.signal }),
      api.get("/desktop/connections", { owner, signal: route.signal }),
    ]);
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
    return;
  }
  if (route.signal?.aborted) return;
  title.textContent = described.name ?? `Dataset ${id}`;
  const asked = route.query.get("connection");
  const connectionId = connections.some((c) => c.connectionId === asked) ? asked : connections[0]?.connectionId ?? null;
  toApprovals.href = approvalsHash(owner, connectionId, id);
  const ctx = {
    api,
    owner,
    id,
    signal: route.signal,
    connectionId,
    fields: (Array.isArray(described.fields) ? described.fields : []).map((f) => f.name),
    writeback: { keyFields: [], actions: [] },
    reload: async () => {},
    edit: () => {},
  };
  const keys = keysSection(ctx);
  const actions = actionsSection(ctx);
  const form = formSection(ctx);
  ctx.edit = (action) => form.edit(action);
  ctx.reload = async () => {
    const manifest = await api.get(`/datasets/${id}/manifest`, { owner, signal: route.signal });
    if (route.signal?.aborted) return;
    const writeback = manifest?.schema?.writeback ?? null;
    ctx.writeback = { keyFields: writeback?.keyFields ?? [], actions: writeback?.actions ?? [] };
    keys.show();
    actions.show();
    root.dataset.loaded = String((Number(root.dataset.loaded) || 0) + 1);
  };
  if (connections.length === 0) message.success("This library has no connections: add one on Connections before an action can write through it.");
  root.append(keys.element, actions.element, form.element);
  form.show(connections);
  try {
    await ctx.reload();
  } catch (e) {
    if (!route.signal?.aborted) message.error(e);
  }
}
