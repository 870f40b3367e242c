// What the Import screen sends: the read, the target and the binding an import keeps, built from
// what the form holds. Pure, so that the same job serves the preview and the run.

export const kFilterOperators = [
  ["eq", "equals"],
  ["ne", "is not"],
  ["gt", "greater than"],
  ["ge", "at least"],
  ["lt", "less than"],
  ["le", "at most"],
  ["between", "between"],
  ["in", "one of"],
  ["isBlank", "is blank"],
  ["startsWith", "starts with"],
  ["contains", "contains"],
];

export const kReloadRules = [
  ["replace", "Replace every row"],
  ["snapshot", "Add a dated snapshot"],
  ["incremental", "Update rows by key"],
];

/// The names of a comma-separated list, trimmed, blanks left out.
export function nameList(text) {
  return String(text)
    .split(",")
    .map((name) => name.trim())
    .filter((name) => name !== "");
}

// The value type a filter declares for a column of the connector's `kind`.
const kValueTypes = {
  integer: "int",
  decimal: "decimal",
  float: "decimal",
  boolean: "bool",
  date: "date",
  dateTime: "datetime",
  dateTimeOffset: "datetime",
};

/// The value type of a filter on a column of `kind` (the connector's column kind, or undefined for
/// a column not described); without one, what the typed `values` look like: whole numbers "int",
/// other numbers "decimal", anything else "text".
export function valueTypeOf(kind, values) {
  if (kind !== undefined) return kValueTypes[kind] ?? "text";
  const numbers = values.length > 0 && values.every((v) => v.trim() !== "" && Number.isFinite(Number(v)));
  if (!numbers) return "text";
  return values.every((v) => Number.isInteger(Number(v))) ? "int" : "decimal";
}

// Values go as the text typed, which the connector reads by the declared type exactly: a whole
// number past what a page's number holds, or a decimal's digits, are never rounded on the way.
function typedValue(text, type) {
  return type === "int" || type === "decimal" ? text.trim() : text;
}

/// One filter of the read: `column`, `operator` (a word of kFilterOperators), the text typed for
/// its value and the column's `kind` when it was described; "between" takes two values and "in" a
/// list, both separated by commas and sent as the value's "values", and "isBlank" none.
export function filterOf({ column, operator, value = "", kind }) {
  const filter = { column: column.trim(), operator };
  if (operator === "isBlank") return filter;
  const list = operator === "between" || operator === "in";
  const values = list ? nameList(value) : [value];
  const type = valueTypeOf(kind, values);
  filter.value = list
    ? { kind: "fixed", type, values: values.map((v) => typedValue(v, type)) }
    : { kind: "fixed", type, value: typedValue(value, type) };
  return filter;
}

/// The value a kept text's parameter takes for this read: `name` and `type` as the text declares
/// them, `list` when it takes several (typed separated by commas), and the text typed. Nothing
/// typed gives null: the parameter is left out, so that the text's own default applies.
export function parameterOf({ name, type, list = false, value = "" }) {
  if (value.trim() === "") return null;
  const values = list ? nameList(value) : [value];
  const typed = values.map((v) => typedValue(v, type));
  return { name, type, value: list ? { kind: "fixed", type, values: typed } : { kind: "fixed", type, value: typed[0] } };
}

/// The read: an object (`object`: its name, `objectType`: "table", "view" or "procedure") or a kept
/// text (`textId`, with the values of its `parameters`), with its columns and filters.
export function queryOf({ source, object, objectType, textId, textName, columns, filters, parameters = [] }) {
  const query = { columns: nameList(columns), filters: filters.map(filterOf), parameters: [] };
  if (source === "text") {
    query.text = { queryTextId: Number(textId), name: textName || "" };
    query.parameters = parameters.map(parameterOf).filter((p) => p !== null);
  } else {
    query.object = { name: object.trim(), type: objectType };
  }
  return query;
}

/// The reload rule of an existing target: "replace", "snapshot" dated `fill`, its kept rows that
/// have no date yet dated `existingFill` (each a date; none: the rule's own), or "incremental"
/// by `keys`.
export function reloadOf({ reload, keys = "", fill = "", existingFill = "" }) {
  if (reload === "incremental") return { kind: "incremental", keys: { fields: nameList(keys) } };
  if (reload !== "snapshot") return { kind: "replace" };
  const rule = { kind: "snapshot" };
  if (fill.trim() !== "") rule.fill = fill.trim();
  if (existingFill.trim() !== "") rule.existingFill = existingFill.trim();
  return rule;
}

/// Where the rows go: a new dataset named `name`, or the existing dataset `datasetId` by its rule.
export function targetOf(form) {
  if (form.target === "existing") {
    return { kind: "existing", datasetId: Number(form.datasetId), reload: reloadOf(form) };
  }
  return { kind: "new", name: form.name.trim() };
}

/// The binding the dataset keeps, so that a later refresh reads the same rows through the same
/// connection by the same rule.
export function bindingOf(connection, query, form) {
  const binding = {
    mode: "kept",
    home: "local",
    source: { kind: "query", connection: { kind: "local", connectionId: connection.connectionId }, query },
  };
  if (form.target === "existing") binding.reload = reloadOf(form);
  return binding;
}

/// The stored connection record as a command takes it: the list's own "etag" left out.
export function connectionOf(record) {
  const { etag: _etag, ...connection } = record;
  return connection;
}

/// The `import_run` job of `form` through `connection` (a record of the connections list).
export function importJob(connection, form) {
  const query = queryOf(form);
  return {
    connection: connectionOf(connection),
    tenant: Number(form.tenant),
    query,
    target: targetOf(form),
    binding: bindingOf(connection, query, form),
  };
}

const count = new Intl.NumberFormat("en-US");

/// `bytes` in the unit a person reads at a glance.
export function byteText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/// A whole number with its thousands marked.
export function countText(n) {
  return count.format(n);
}

/// One progress message as its line: rows, bytes and the time since the read began.
export function progressLine({ rows, bytes, elapsedMs }) {
  return `${countText(rows)} rows, ${byteText(bytes)}, ${(elapsedMs / 1000).toFixed(1)} s`;
}
