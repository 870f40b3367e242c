import assert from "node:assert/strict";
import test from "node:test";

import {
  actionFromForm,
  actionProblem,
  approvalsHash,
  formFromAction,
  settingsBody,
  settingsHash,
  suggestedBindings,
} from "../app/js/screens/writeback_settings_model.js";

const form = (more = {}) => ({
  name: "Update price",
  operation: "update",
  kind: "table",
  connectionId: "pg",
  objectName: "public.prices",
  bindings: [
    { parameter: "price", source: "new", field: "price", value: "" },
    { parameter: "id", source: "key", field: "id", value: "" },
  ],
  ...more,
});

test("a form lacking something is named before anything is sent", () => {
  const keyed = ["id"];
  const cases = [
    [form(), keyed, null],
    [form({ name: "  " }), keyed, "Give the action a name."],
    [form({ connectionId: "" }), keyed, "Choose the connection the action writes through."],
    [form({ objectName: " " }), keyed, "Name the table the action writes to."],
    [form({ kind: "procedure", objectName: "" }), keyed, "Name the procedure the action writes to."],
    [form(), [], "An update picks its row by the dataset's key fields: choose and save them first."],
    [form({ operation: "insert", bindings: [{ parameter: "id", source: "new", field: "id", value: "" }] }), [], null],
    [form({ bindings: [] }), keyed, "Add a binding for each column or parameter the action writes."],
    [form({ bindings: [{ parameter: " ", source: "new", field: "price", value: "" }] }), keyed, "Binding 1 needs the name of its column."],
    [form({ kind: "procedure", bindings: [{ parameter: "", source: "new", field: "price" }] }), keyed, "Binding 1 needs the name of its parameter."],
    [form({ bindings: [{ parameter: "price", source: "new", field: "", value: "" }] }), keyed, "Binding 1 (price) needs the field its value comes from."],
    [form({ bindings: [{ parameter: "note", source: "const", field: "", value: " " }] }), keyed, "Binding 1 (note) needs its value."],
    [form({ bindings: [{ parameter: "by", source: "user", field: "", value: "" }] }), keyed,
      "Binding 1 (by) needs which of the sender's details: id, email or displayName."],
    [form({ bindings: [{ parameter: "at", source: "now", field: "", value: "" }] }), keyed, null],
  ];
  for (const [given, keys, problem] of cases) assert.equal(actionProblem(given, keys), problem, JSON.stringify(given));
});

test("the action a form describes is the stored form the route takes", () => {
  const made = actionFromForm(form({
    name: " Update price ",
    bindings: [
      { parameter: " price ", source: "new", field: "price", value: "ignored" },
      { parameter: "id", source: "key", field: "id", value: "" },
      { parameter: "note", source: "const", field: "note", value: "42" },
      { parameter: "who", source: "user", field: "", value: " email " },
      { parameter: "label", source: "const", field: "", value: "a b" },
    ],
  }), ["id"]);
  assert.deepEqual(made, {
    actionId: "",
    name: "Update price",
    operation: "update",
    enabled: true,
    target: { kind: "table", connectionId: "pg", object: { name: "public.prices", type: "table" } },
    keys: ["id"],
    bindings: [
      { parameter: "price", source: "new", field: "price" },
      { parameter: "id", source: "key", field: "id" },
      { parameter: "note", source: "const", value: 42 },
      { parameter: "who", source: "user", value: "email" },
      { parameter: "label", source: "const", value: "a b" },
    ],
  });
  assert.deepEqual(actionFromForm(form({ operation: "insert" }), ["id"]).keys, [], "an insert has no keys");
});

test("a changed action keeps its id, order and switches and drops the marks of its last check", () => {
  const stored = {
    actionId: "a".repeat(32), name: "Old", operation: "update", order: 3, enabled: false, dryRun: true,
    target: { kind: "procedure", connectionId: "pg", object: { name: "public.set_price", type: "procedure" } },
    keys: ["id"], bindings: [{ parameter: "@id", source: "key", field: "id" }, { parameter: "@n", source: "const", value: { a: 1 } }],
    authorOk: false, disabledReason: "its author left",
  };
  const back = formFromAction(stored);
  assert.deepEqual(back.bindings.map((b) => b.value), ["", '{"a":1}']);
  const made = actionFromForm({ ...back, name: "New" }, ["id"], stored);
  assert.deepEqual([made.actionId, made.order, made.enabled, made.dryRun, made.name, "authorOk" in made, "disabledReason" in made],
    [stored.actionId, 3, false, true, "New", false, false]);
  assert.deepEqual(made.target, stored.target);
  assert.deepEqual(made.bindings, [{ parameter: "@id", source: "key", field: "id" }, { parameter: "@n", source: "const", value: '{"a":1}' }]);
});

test("the suggested bindings fit the operation and the target", () => {
  const fields = ["id", "price", "note"];
  const shown = (op, kind) => suggestedBindings({ operation: op, kind }, fields, ["id"]).map((b) => `${b.parameter}=${b.source}:${b.field}`);
  assert.deepEqual(shown("update", "table"), ["price=new:price", "note=new:note", "id=key:id"]);
  assert.deepEqual(shown("insert", "table"), ["id=new:id", "price=new:price", "note=new:note"]);
  assert.deepEqual(shown("delete", "procedure"), ["@id=key:id"]);
});

test("saving key fields keeps the stored actions, and a removal leaves one out", () => {
  const writeback = { keyFields: ["id"], actions: [{ actionId: "x", name: "A" }, { actionId: "y", name: "B" }] };
  assert.deepEqual(settingsBody(writeback, ["id", "note"]), { keyFields: ["id", "note"], actions: writeback.actions });
  assert.deepEqual(settingsBody(writeback, ["id"], "x"), { keyFields: ["id"], actions: [{ actionId: "y", name: "B" }] });
  assert.deepEqual(settingsBody(null, []), { keyFields: [], actions: [] });
});

test("the screens' links name the library, the connection and the action", () => {
  assert.equal(settingsHash("7", 12, "pg"), "#/datasets/12/writeback?owner=7&connection=pg");
  assert.equal(settingsHash("7", 12), "#/datasets/12/writeback?owner=7");
  assert.equal(approvalsHash("7", "pg", 12, "ab"), "#/approvals?owner=7&connection=pg&dataset=12&action=ab");
  assert.equal(approvalsHash("7", null, 12), "#/approvals?owner=7&dataset=12");
});
