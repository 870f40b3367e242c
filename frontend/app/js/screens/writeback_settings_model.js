// What the write-back settings screen makes of a person's input, apart from the page so that
// Node's tests can read it: the write action a form describes, the sentence that says what is
// missing before anything is sent, the bindings a new action starts from, and the bodies of the
// two saves (the key fields with the actions as stored, and one action the desktop saves for a
// connection).

import { hashOf } from "../router.js";

/// Where a binding's value comes from, in the order the screen offers them, with the words a
/// person reads.
export const kBindingSources = [
  { value: "new", label: "the row's new value" },
  { value: "key", label: "the row's key" },
  { value: "old", label: "the row's value before" },
  { value: "cleared", label: "whether the field was emptied" },
  { value: "const", label: "a fixed value" },
  { value: "user", label: "who sends the change" },
  { value: "now", label: "the time it is sent" },
  { value: "operation", label: "the change's kind" },
  { value: "run", label: "the run's number" },
];

/// The operations an action performs, with the words a person reads.
export const kOperations = [
  { value: "update", label: "Update a row" },
  { value: "insert", label: "Insert a row" },
  { value: "delete", label: "Delete a row" },
];

/// The targets a connection's action writes to, with the words of the object's name field.
export const kTargetKinds = [
  { value: "table", label: "A table", object: "Table" },
  { value: "procedure", label: "A stored procedure", object: "Procedure" },
];

const kFieldSources = new Set(["key", "new", "old", "cleared"]);
const kValueSources = new Set(["const", "user"]);

/// Whether a binding of `source` names one of the dataset's fields.
export function takesField(source) {
  return kFieldSources.has(source);
}

/// Whether a binding of `source` carries a value of its own (a fixed value, or which of the
/// sender's details).
export function takesValue(source) {
  return kValueSources.has(source);
}

// A procedure's parameters are named with "@", a table's columns without.
function parameterName(kind, field) {
  return kind === "procedure" ? `@${field}` : field;
}

/// The bindings an action of `operation` on a `kind` target starts from: each key field bound as
/// the row's key (not for an insert, which has none) and, but for a delete, every other field of
/// `fields` as the row's new value (an insert binds every field new).
export function suggestedBindings({ operation, kind }, fields, keyFields) {
  const keys = new Set(keyFields);
  const bindings = [];
  for (const field of fields) {
    const isKey = keys.has(field);
    let source = null;
    if (operation === "insert") source = "new";
    else if (isKey) source = "key";
    else if (operation === "update") source = "new";
    if (source !== null) bindings.push({ parameter: parameterName(kind, field), source, field, value: "" });
  }
  // The keys last, as an UPDATE's WHERE comes after its SET.
  return bindings.filter((b) => b.source !== "key").concat(bindings.filter((b) => b.source === "key"));
}

// A fixed value as typed: JSON where it reads as a number, true, false or a quoted text, else
// the text itself.
function typedValue(text) {
  const trimmed = text.trim();
  if (/^-?\d+(\.\d+)?([eE][+-]?\d+)?$/.test(trimmed) || trimmed === "true" || trimmed === "false" || /^".*"$/.test(trimmed)) {
    try {
      return JSON.parse(trimmed);
    } catch {
      return text;
    }
  }
  return text;
}

/// The first thing the form lacks, as a sentence to show, or null when it is complete. `form` is
/// {name, operation, kind, connectionId, objectName, bindings: [{parameter, source, field,
/// value}]}; `keyFields` are the dataset's key fields as stored.
export function actionProblem(form, keyFields) {
  const target = kTargetKinds.find((k) => k.value === form.kind) ?? kTargetKinds[0];
  if (form.name.trim() === "") return "Give the action a name.";
  if (!form.connectionId) return "Choose the connection the action writes through.";
  if (form.objectName.trim() === "") return `Name the ${target.object.toLowerCase()} the action writes to.`;
  if (form.operation !== "insert" && keyFields.length === 0) {
    return `An ${form.operation} picks its row by the dataset's key fields: choose and save them first.`;
  }
  if (form.bindings.length === 0) return "Add a binding for each column or parameter the action writes.";
  const what = form.kind === "procedure" ? "parameter" : "column";
  for (const [i, b] of form.bindings.entries()) {
    const label = `Binding ${i + 1}`;
    if (b.parameter.trim() === "") return `${label} needs the name of its ${what}.`;
    if (takesField(b.source) && !b.field) return `${label} (${b.parameter.trim()}) needs the field its value comes from.`;
    if (takesValue(b.source) && String(b.value ?? "").trim() === "") {
      return b.source === "user"
        ? `${label} (${b.parameter.trim()}) needs which of the sender's details: id, email or displayName.`
        : `${label} (${b.parameter.trim()}) needs its value.`;
    }
  }
  return null;
}

// The members of a stored action the program gives it on a check; never sent back as the
// person's own.
const kCheckMarks = ["authorOk", "disabledReason"];

/// The write action `form` describes (see `actionProblem`), over the stored action `stored` when
/// it changes one (its id, order and switches are kept). Keys are the dataset's key fields for an
/// update or a delete, none for an insert.
export function actionFromForm(form, keyFields, stored = null) {
  const kept = { ...(stored ?? {}) };
  for (const mark of kCheckMarks) delete kept[mark];
  const bindings = form.bindings.map((b) => {
    const binding = { parameter: b.parameter.trim(), source: b.source };
    if (takesField(b.source)) binding.field = b.field;
    if (takesValue(b.source)) binding.value = b.source === "user" ? String(b.value).trim() : typedValue(String(b.value));
    return binding;
  });
  return {
    ...kept,
    actionId: stored?.actionId ?? "",
    name: form.name.trim(),
    operation: form.operation,
    enabled: stored?.enabled ?? true,
    target: {
      kind: form.kind,
      connectionId: form.connectionId,
      object: { name: form.objectName.trim(), type: form.kind },
    },
    keys: form.operation === "insert" ? [] : [...keyFields],
    bindings,
  };
}

/// The form's values for the stored action `action` (a table or procedure action).
export function formFromAction(action) {
  return {
    name: action.name ?? "",
    operation: action.operation ?? "update",
    kind: action.target?.kind === "procedure" ? "procedure" : "table",
    connectionId: action.target?.connectionId ?? "",
    objectName: action.target?.object?.name ?? "",
    bindings: (action.bindings ?? []).map((b) => ({
      parameter: b.parameter ?? "",
      source: b.source ?? "new",
      field: b.field ?? "",
      value: b.value === undefined || b.value === null ? "" : typeof b.value === "string" ? b.value : JSON.stringify(b.value),
    })),
  };
}

/// Whether the screen edits `action`: those that write through a connection, by table or
/// procedure. The others are listed only.
export function editableHere(action) {
  const kind = action?.target?.kind;
  return (kind === "table" || kind === "procedure") && typeof action.target.connectionId === "string";
}

/// The body that stores `keyFields` and keeps every action of `writeback` as it is stored, or
/// without the action `leaveOut` (its id) when one is removed.
export function settingsBody(writeback, keyFields, leaveOut = null) {
  const actions = (writeback?.actions ?? []).filter((a) => leaveOut === null || a.actionId !== leaveOut);
  return { keyFields: [...keyFields], actions };
}

/// A binding as one line: "price ← the row's new value of price".
export function bindingText(binding) {
  const source = kBindingSources.find((s) => s.value === binding.source)?.label ?? binding.source;
  let from = source;
  if (binding.field) from += ` of ${binding.field}`;
  if (binding.value !== undefined && binding.value !== null) from += ` ${JSON.stringify(binding.value)}`;
  return `${binding.parameter} ← ${from}`;
}

/// The hash of Approvals for `connection` with `dataset`'s action `action` (either may be null)
/// chosen for review.
export function approvalsHash(owner, connection, dataset, action = null) {
  const query = { owner };
  if (connection) query.connection = connection;
  if (dataset !== null && dataset !== undefined) query.dataset = String(dataset);
  if (action) query.action = action;
  return hashOf("/approvals", query);
}

/// The hash of dataset `id`'s write-back settings, with the connection `connection` chosen.
export function settingsHash(owner, id, connection = null) {
  return hashOf(`/datasets/${encodeURIComponent(String(id))}/writeback`, connection ? { owner, connection } : { owner });
}
