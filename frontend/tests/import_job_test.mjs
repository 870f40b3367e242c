import assert from "node:assert/strict";
import test from "node:test";

import { byteText, filterOf, importJob, parameterOf, progressLine, reloadOf } from "../app/js/screens/import_job.js";

test("a filter's typed value becomes the values and the type its operator and column take", () => {
  const fixed = (type, value) => (Array.isArray(value) ? { kind: "fixed", type, values: value } : { kind: "fixed", type, value });
  const cases = [
    [{ column: " id ", operator: "le", value: " 100", kind: "integer" }, { column: "id", operator: "le", value: fixed("int", "100") }],
    [{ column: "id", operator: "between", value: "10, 20", kind: "integer" }, { column: "id", operator: "between", value: fixed("int", ["10", "20"]) }],
    [{ column: "region", operator: "in", value: "r1,, r2 ", kind: "text" }, { column: "region", operator: "in", value: fixed("text", ["r1", "r2"]) }],
    [{ column: "code", operator: "eq", value: " 007", kind: "text" }, { column: "code", operator: "eq", value: fixed("text", " 007") }],
    // Digits a page's number would round go unchanged.
    [{ column: "id", operator: "eq", value: "9007199254740993", kind: "integer" }, { column: "id", operator: "eq", value: fixed("int", "9007199254740993") }],
    [{ column: "price", operator: "gt", value: " 0.1000000000000000055 ", kind: "float" }, { column: "price", operator: "gt", value: fixed("decimal", "0.1000000000000000055") }],
    [{ column: "day", operator: "ge", value: "2026-01-01", kind: "date" }, { column: "day", operator: "ge", value: fixed("date", "2026-01-01") }],
    [{ column: "at", operator: "lt", value: "2026-01-01T10:00", kind: "dateTimeOffset" }, { column: "at", operator: "lt", value: fixed("datetime", "2026-01-01T10:00") }],
    [{ column: "ok", operator: "eq", value: "true", kind: "boolean" }, { column: "ok", operator: "eq", value: fixed("bool", "true") }],
    [{ column: "g", operator: "eq", value: "x", kind: "guid" }, { column: "g", operator: "eq", value: fixed("text", "x") }],
    // Columns of a text's rows are not described: the values tell.
    [{ column: "n", operator: "in", value: "1, 2" }, { column: "n", operator: "in", value: fixed("int", ["1", "2"]) }],
    [{ column: "n", operator: "between", value: "1, 2.5" }, { column: "n", operator: "between", value: fixed("decimal", ["1", "2.5"]) }],
    [{ column: "n", operator: "eq", value: "12a" }, { column: "n", operator: "eq", value: fixed("text", "12a") }],
    [{ column: "n", operator: "eq", value: " " }, { column: "n", operator: "eq", value: fixed("text", " ") }],
    [{ column: "label", operator: "isBlank", value: "ignored" }, { column: "label", operator: "isBlank" }],
  ];
  for (const [form, filter] of cases) assert.deepEqual(filterOf(form), filter, JSON.stringify(form));
});

test("an import into an existing dataset keeps its reload rule in the binding, a new one none", () => {
  const connection = { connectionId: "pg", name: "Sales", sourceType: "postgresql", etag: "abc-1" };
  const form = {
    tenant: "7", source: "object", object: " public.sales ", objectType: "table", columns: "id, amount",
    filters: [], target: "existing", datasetId: "12", reload: "incremental", keys: "id", name: "",
  };
  const job = importJob(connection, form);
  assert.equal(job.connection.etag, undefined);
  assert.equal(job.tenant, 7);
  assert.deepEqual(job.query.object, { name: "public.sales", type: "table" });
  assert.deepEqual(job.target, { kind: "existing", datasetId: 12, reload: { kind: "incremental", keys: { fields: ["id"] } } });
  assert.deepEqual(job.binding.reload, job.target.reload);
  assert.deepEqual(job.binding.source.connection, { kind: "local", connectionId: "pg" });
  assert.deepEqual(job.binding.source.query, job.query);

  const fresh = importJob(connection, { ...form, target: "new", name: " Sales " });
  assert.deepEqual(fresh.target, { kind: "new", name: "Sales" });
  assert.equal("reload" in fresh.binding, false);

  const text = importJob(connection, { ...form, source: "text", textId: "3", textName: "Totals", columns: "" });
  assert.deepEqual(text.query.text, { queryTextId: 3, name: "Totals" });
  assert.equal("object" in text.query, false);
  assert.deepEqual(text.query.columns, []);
});

test("a kept text's parameter takes the value typed by its declared type, or is left to its default", () => {
  const cases = [
    [{ name: "@last", type: "int", value: "120 " }, { name: "@last", type: "int", value: { kind: "fixed", type: "int", value: "120" } }],
    [{ name: "@ids", type: "int", list: true, value: "1, 2,3" }, { name: "@ids", type: "int", value: { kind: "fixed", type: "int", values: ["1", "2", "3"] } }],
    [{ name: "@region", type: "text", value: "007" }, { name: "@region", type: "text", value: { kind: "fixed", type: "text", value: "007" } }],
    [{ name: "@day", type: "date", value: "2026-01-31" }, { name: "@day", type: "date", value: { kind: "fixed", type: "date", value: "2026-01-31" } }],
    [{ name: "@last", type: "int", value: "  " }, null],
  ];
  for (const [form, parameter] of cases) assert.deepEqual(parameterOf(form), parameter, JSON.stringify(form));
});

test("a reload rule is the one chosen, a snapshot dated when a date is given", () => {
  const cases = [
    [{ reload: "replace", keys: "id", fill: "2026-01-01" }, { kind: "replace" }],
    [{ reload: "snapshot", fill: " 2026-01-01 " }, { kind: "snapshot", fill: "2026-01-01" }],
    [{ reload: "snapshot", fill: "", existingFill: "" }, { kind: "snapshot" }],
    [{ reload: "snapshot", fill: "2026-01-01", existingFill: "2025-12-31" }, { kind: "snapshot", fill: "2026-01-01", existingFill: "2025-12-31" }],
    [{ reload: "incremental", keys: "region, id" }, { kind: "incremental", keys: { fields: ["region", "id"] } }],
  ];
  for (const [form, rule] of cases) assert.deepEqual(reloadOf(form), rule, JSON.stringify(form));
});

test("a progress line reads rows, bytes and seconds", () => {
  const cases = [
    [{ rows: 0, bytes: 0, elapsedMs: 0 }, "0 rows, 0 B, 0.0 s"],
    [{ rows: 1234567, bytes: 1023, elapsedMs: 250 }, "1,234,567 rows, 1023 B, 0.3 s"],
    [{ rows: 300000, bytes: 1024 * 1024 * 5.5, elapsedMs: 1949 }, "300,000 rows, 5.5 MB, 1.9 s"],
  ];
  for (const [message, line] of cases) assert.equal(progressLine(message), line);
  assert.equal(byteText(3 * 1024 ** 5), "3072.0 TB");
});
